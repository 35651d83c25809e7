// The SQLite sample store: schema, pooled read-only connections, sampling.
#include "mspcfit/service/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace mspcfit::service {
namespace {

// One table; its primary key is the (point, time) index that every read uses.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS samples ("
    " point TEXT NOT NULL, time_ms INTEGER NOT NULL, value REAL NOT NULL,"
    " PRIMARY KEY (point, time_ms)) WITHOUT ROWID";

// The samples of ?1 in [?2, ?3] with the neighbour just before ?2 and the one
// just after ?3, so that every instant of the span lies between two of them.
constexpr const char* kSampleSql =
    "SELECT time_ms, value FROM samples WHERE point = ?1"
    " AND time_ms >= COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms <= ?2"
    "                          ORDER BY time_ms DESC LIMIT 1), ?2)"
    " AND time_ms <= COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?3"
    "                          ORDER BY time_ms ASC LIMIT 1), ?3)"
    " ORDER BY time_ms";

constexpr const char* kRawSql =
    "SELECT time_ms, value FROM samples WHERE point = ?1 AND time_ms >= ?2 AND time_ms <= ?3"
    " ORDER BY time_ms";

constexpr const char* kHasSql = "SELECT 1 FROM samples WHERE point = ?1 LIMIT 1";

// Every sample of ?1, at most ?2 of them.
constexpr const char* kSeriesSql =
    "SELECT time_ms, value FROM samples WHERE point = ?1 ORDER BY time_ms LIMIT ?2";

// Changes whenever another connection (an import) has committed since the last call.
constexpr const char* kVersionSql = "PRAGMA data_version";

constexpr const char* kPointsSql = "SELECT DISTINCT point FROM samples ORDER BY point";

constexpr int kBusyTimeoutMs = 5000;

// Readers see the last committed samples while an import writes, and an
// interrupted import leaves nothing for a reader to undo.
constexpr const char* kWalSql = "PRAGMA journal_mode=WAL";

struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* sample = nullptr;
    sqlite3_stmt* raw = nullptr;
    sqlite3_stmt* has = nullptr;
    sqlite3_stmt* points = nullptr;
    sqlite3_stmt* series = nullptr;
    sqlite3_stmt* version = nullptr;

    ~Connection() {
        sqlite3_finalize(sample);
        sqlite3_finalize(raw);
        sqlite3_finalize(has);
        sqlite3_finalize(points);
        sqlite3_finalize(series);
        sqlite3_finalize(version);
        sqlite3_close(db);
    }
};

std::string sqlite_reason(sqlite3* db, const std::string& what) {
    return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

std::unique_ptr<Connection> open_connection(const std::string& path, std::string* reason) {
    auto c = std::make_unique<Connection>();
    // NOMUTEX: a connection serves one request at a time, handed out by the pool.
    const int rc =
        sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *reason = sqlite_reason(c->db, "cannot open the store " + path);
        return nullptr;
    }
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
    const struct {
        const char* sql;
        sqlite3_stmt** stmt;
    } statements[] = {{kSampleSql, &c->sample}, {kRawSql, &c->raw},
                      {kHasSql, &c->has},       {kPointsSql, &c->points},
                      {kSeriesSql, &c->series}, {kVersionSql, &c->version}};
    for (const auto& s : statements) {
        const int prepared = sqlite3_prepare_v2(c->db, s.sql, -1, s.stmt, nullptr);
        if (prepared == SQLITE_OK) continue;
        // Only a missing table means that the file holds no samples; a busy,
        // damaged or unreadable file says so in its own words.
        const std::string message = sqlite3_errmsg(c->db);
        if (message.rfind("no such table", 0) == 0) {
            *reason = sqlite_reason(c->db, "the store " + path + " holds no sample table");
        } else {
            *reason = sqlite_reason(c->db, "cannot read the store " + path);
        }
        return nullptr;
    }
    return c;
}

// Whether `path` exists and holds at least one byte: an empty journal is no
// interrupted write.
bool file_has_bytes(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// Reads (time, value) rows of a prepared statement until it is done.
bool read_rows(sqlite3* db, sqlite3_stmt* stmt, std::vector<std::int64_t>* times,
               std::vector<double>* values, std::string* reason) {
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            *reason = sqlite_reason(db, "reading the store failed");
            return false;
        }
        times->push_back(sqlite3_column_int64(stmt, 0));
        values->push_back(sqlite3_column_double(stmt, 1));
    }
}

void bind_point(sqlite3_stmt* stmt, const std::string& point) {
    sqlite3_bind_text(stmt, 1, point.data(), static_cast<int>(point.size()), SQLITE_TRANSIENT);
}

// Samples of one point in time order, as two parallel arrays.
struct SeriesView {
    const std::int64_t* xs;
    const double* ys;
    std::size_t size;  // at least 1
};

// Linear interpolation of the samples at x, as numpy.interp computes it,
// holding the end values outside. `j` is the index of the last sample at or
// before the previous x; the xs of one call sequence rise.
double interpolate(const SeriesView& s, std::int64_t x, std::size_t* j) {
    while (*j + 1 < s.size && s.xs[*j + 1] <= x) ++*j;
    if (x <= s.xs[0]) return s.ys[0];
    if (*j + 1 >= s.size) return s.ys[s.size - 1];
    const std::size_t i = *j;
    if (s.xs[i] == x) return s.ys[i];
    const double slope = (s.ys[i + 1] - s.ys[i]) / static_cast<double>(s.xs[i + 1] - s.xs[i]);
    return slope * static_cast<double>(x - s.xs[i]) + s.ys[i];
}

// The part of a whole series that the span query reads: the samples in
// [start, end] and the neighbour just before start and just after end.
SeriesView span_of(const std::vector<std::int64_t>& xs, const std::vector<double>& ys,
                   std::int64_t start_ms, std::int64_t end_ms) {
    const auto first = std::upper_bound(xs.begin(), xs.end(), start_ms);
    const std::size_t lo =
        first == xs.begin() ? 0 : static_cast<std::size_t>(first - xs.begin()) - 1;
    const auto last =
        std::lower_bound(xs.begin() + static_cast<std::ptrdiff_t>(lo), xs.end(), end_ms);
    const std::size_t hi =
        last == xs.end() ? xs.size() - 1 : static_cast<std::size_t>(last - xs.begin());
    return {xs.data() + lo, ys.data() + lo, hi - lo + 1};
}

}  // namespace

std::int64_t Grid::time_at(std::size_t i) const {
    return start_ms_ + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * period_ms_));
}

double Grid::value_at(std::size_t i) {
    const std::int64_t t = time_at(i);
    if (t < last_time_) cursor_ = 0;
    last_time_ = t;
    return interpolate({xs_, ys_, samples_}, t, &cursor_);
}

struct Store::Pool {
    std::string path;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;

    // A connection for the caller alone; back to the pool when the lease ends.
    struct Lease {
        Pool* pool;
        std::unique_ptr<Connection> connection;
        Lease(Pool* p, std::unique_ptr<Connection> c) : pool(p), connection(std::move(c)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (!connection) return;
            for (sqlite3_stmt* s : {connection->sample, connection->raw, connection->has,
                                    connection->points, connection->series}) {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
            std::lock_guard<std::mutex> lock(pool->mutex);
            pool->idle.push_back(std::move(connection));
        }
    };

    Lease lease(std::string* reason) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                Lease l{this, std::move(idle.back())};
                idle.pop_back();
                return l;
            }
        }
        return Lease{this, open_connection(path, reason)};
    }
};

// Whole series of points read once and kept, up to a byte cap, so that a
// request for a point seen before reads no SQLite at all. Points that do not
// fit are read span by span as before. Every use first asks a connection of
// its own whether another one has committed to the file since (an import
// into the served store); if so, everything kept is dropped.
struct Store::Cache {
    struct Series {
        std::vector<std::int64_t> xs;
        std::vector<double> ys;
    };

    // What a lookup found: the series, or whether the caller is to read it
    // (at most `room_rows` samples) and hand it back with the generation.
    struct Lookup {
        std::shared_ptr<const Series> series;
        bool may_load = false;
        std::size_t room_rows = 0;
        std::uint64_t generation = 0;
    };

    // Bytes a kept series is charged: its samples and its name with some
    // room for the containers around them.
    static std::size_t charge(const std::string& point, std::size_t rows) {
        return rows * (sizeof(std::int64_t) + sizeof(double)) + point.size() + 256;
    }

    explicit Cache(std::size_t cap_bytes) : cap(cap_bytes) {}

    bool enabled() const { return cap != 0; }

    // The kept series of `point`, if any; otherwise whether to read it.
    Lookup find(const std::string& point) {
        Lookup found;
        if (!enabled()) return found;
        std::lock_guard<std::mutex> lock(mutex);
        if (!current()) return found;
        const auto kept = series.find(point);
        if (kept != series.end()) {
            found.series = kept->second;
            return found;
        }
        if (loading.count(point) || oversized.count(point)) return found;
        const std::size_t room = cap > used ? cap - used : 0;
        if (room < charge(point, 1)) return found;
        found.may_load = true;
        found.room_rows = (room - charge(point, 0)) / (sizeof(std::int64_t) + sizeof(double));
        found.generation = generation;
        loading.insert(point);
        return found;
    }

    // Ends a read that find() asked for. `read` is null when the read failed
    // or found no sample; `too_large` when the series holds more than the room.
    void finish(const std::string& point, std::uint64_t read_generation,
                std::shared_ptr<const Series> read, bool too_large) {
        std::lock_guard<std::mutex> lock(mutex);
        loading.erase(point);
        // A commit seen since the read began may have changed what it read.
        if (read_generation != generation) return;
        if (too_large) {
            oversized.insert(point);
            return;
        }
        if (!read) return;
        const std::size_t bytes = charge(point, read->xs.size());
        if (used + bytes > cap) return;
        used += bytes;
        series.emplace(point, std::move(read));
    }

    // Whether the series of `point` is kept (then the point exists).
    bool holds(const std::string& point) {
        if (!enabled()) return false;
        std::lock_guard<std::mutex> lock(mutex);
        return current() && series.count(point) != 0;
    }

    // Under the mutex: whether what is kept still is the file's content;
    // drops it all when another connection has committed since the last
    // look. False when the file could not be asked; then nothing is used.
    bool current() {
        if (!watcher) return false;
        sqlite3_stmt* stmt = watcher->version;
        const int rc = sqlite3_step(stmt);
        const bool read = rc == SQLITE_ROW;
        const std::int64_t now = read ? sqlite3_column_int64(stmt, 0) : 0;
        sqlite3_reset(stmt);
        if (read && version_known && now == version) return true;
        series.clear();
        oversized.clear();
        used = 0;
        ++generation;
        version = now;
        version_known = read;
        return read;
    }

    const std::size_t cap;
    std::mutex mutex;
    std::unique_ptr<Connection> watcher;  // under the mutex; asks the version only
    bool version_known = false;
    std::int64_t version = 0;
    std::uint64_t generation = 0;
    std::size_t used = 0;
    std::map<std::string, std::shared_ptr<const Series>> series;
    std::set<std::string> loading;    // being read by some request now
    std::set<std::string> oversized;  // did not fit the room left when read
};

// Opens the file writable once before serving it, when it may: that first
// open rolls back the journal that a killed import in the old journal mode
// left (a read-only connection cannot, and would fail every read), and
// switches the file to write-ahead logging, in which an import never blocks
// the readers and a killed one leaves only uncommitted frames that every
// reader skips. A file we may not write is served as it is, unless it holds
// such a journal.
static bool recover_store(const std::string& path, std::string* reason, std::string* note) {
    const std::string journal = path + "-journal";
    const bool hot = file_has_bytes(journal);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    bool recovered = false;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        recovered = sqlite3_exec(db, kWalSql, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!recovered && hot) *reason = sqlite_reason(db, "cannot roll back " + journal);
    }
    sqlite3_close(db);
    if (hot && !recovered) {
        if (reason->empty()) {
            *reason = "the store " + path + " holds the journal of an interrupted write (" +
                      journal + ") and cannot be opened for writing to roll it back";
        }
        return false;
    }
    // Rolling back deletes the journal; one that stays held nothing to undo.
    if (hot && note && !file_has_bytes(journal)) {
        *note = "rolled back the interrupted write that " + journal +
                " held; the store holds its last committed samples";
    }
    return true;
}

Store::Store(std::unique_ptr<Pool> pool, std::unique_ptr<Cache> cache)
    : pool_(std::move(pool)), cache_(std::move(cache)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::string& path, std::string* reason,
                                   std::size_t cache_bytes, std::string* note) {
    if (!recover_store(path, reason, note)) return nullptr;
    auto pool = std::make_unique<Pool>();
    pool->path = path;
    auto first = open_connection(path, reason);
    if (!first) return nullptr;
    pool->idle.push_back(std::move(first));
    auto cache = std::make_unique<Cache>(cache_bytes);
    if (cache->enabled()) {
        cache->watcher = open_connection(path, reason);
        if (!cache->watcher) return nullptr;
        std::lock_guard<std::mutex> lock(cache->mutex);
        cache->current();
    }
    return std::unique_ptr<Store>(new Store(std::move(pool), std::move(cache)));
}

bool Store::has_point(const std::string& point) const {
    if (cache_->holds(point)) return true;
    std::string reason;
    auto lease = pool_->lease(&reason);
    if (!lease.connection) return false;
    sqlite3_stmt* stmt = lease.connection->has;
    bind_point(stmt, point);
    return sqlite3_step(stmt) == SQLITE_ROW;
}

std::vector<std::string> Store::points() const {
    std::vector<std::string> names;
    std::string reason;
    auto lease = pool_->lease(&reason);
    if (!lease.connection) return names;
    sqlite3_stmt* stmt = lease.connection->points;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        names.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    return names;
}

SampleStatus Store::sample(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                           double period_ms, std::size_t max_samples,
                           std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                           std::string* reason) const {
    times_ms->clear();
    values->clear();
    Grid g;
    const SampleStatus status = grid(point, start_ms, end_ms, period_ms, max_samples, &g, reason);
    if (status != SampleStatus::ok) return status;
    times_ms->resize(g.size());
    values->resize(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
        (*times_ms)[i] = g.time_at(i);
        (*values)[i] = g.value_at(i);
    }
    return SampleStatus::ok;
}

SampleStatus Store::grid(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                         double period_ms, std::size_t max_samples, Grid* grid,
                         std::string* reason) const {
    *grid = Grid();
    if (!(period_ms > 0.0) || !std::isfinite(period_ms)) {
        *reason = "the sampling period must be a positive number of milliseconds";
        return SampleStatus::bad_span;
    }
    if (end_ms < start_ms) {
        *reason = "the span ends (" + format_time_stamp(end_ms) + ") before it starts (" +
                  format_time_stamp(start_ms) + ")";
        return SampleStatus::bad_span;
    }
    const std::size_t count = grid_size(start_ms, end_ms, period_ms);
    if (max_samples != 0 && count > max_samples) {
        *reason = "the span holds " + grid_size_text(count) + " samples, more than the cap of " +
                  std::to_string(max_samples);
        return SampleStatus::too_many_samples;
    }
    // The grid over the samples of a whole series, which `keep` owns.
    const auto over = [&](std::shared_ptr<const Cache::Series> keep) {
        const SeriesView view = span_of(keep->xs, keep->ys, start_ms, end_ms);
        *grid = Grid(std::move(keep), view.xs, view.ys, view.size, start_ms, period_ms, count);
    };

    const Cache::Lookup kept = cache_->find(point);
    if (kept.series) {
        over(kept.series);
        return SampleStatus::ok;
    }

    auto lease = pool_->lease(reason);
    if (!lease.connection) {
        if (kept.may_load) cache_->finish(point, kept.generation, nullptr, false);
        return SampleStatus::store_error;
    }
    sqlite3* db = lease.connection->db;
    if (kept.may_load) {
        // The whole series once, at most one sample beyond the room left.
        sqlite3_stmt* stmt = lease.connection->series;
        bind_point(stmt, point);
        const std::size_t limit = std::min<std::size_t>(kept.room_rows, INT64_MAX - 1) + 1;
        sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(limit));
        auto series = std::make_shared<Cache::Series>();
        const bool read = read_rows(db, stmt, &series->xs, &series->ys, reason);
        sqlite3_reset(stmt);
        const bool too_large = read && series->xs.size() > kept.room_rows;
        const bool usable = read && !too_large && !series->xs.empty();
        cache_->finish(point, kept.generation, usable ? series : nullptr, too_large);
        if (!read) return SampleStatus::store_error;
        if (usable) {
            over(std::move(series));
            return SampleStatus::ok;
        }
        if (!too_large) {
            *reason = "unknown point '" + point + "'";
            return SampleStatus::unknown_point;
        }
    }

    // The span alone, with its neighbours.
    sqlite3_stmt* stmt = lease.connection->sample;
    bind_point(stmt, point);
    sqlite3_bind_int64(stmt, 2, start_ms);
    sqlite3_bind_int64(stmt, 3, end_ms);
    auto span = std::make_shared<Cache::Series>();
    if (!read_rows(db, stmt, &span->xs, &span->ys, reason)) return SampleStatus::store_error;
    if (span->xs.empty()) {
        *reason = "unknown point '" + point + "'";
        return SampleStatus::unknown_point;
    }
    const std::int64_t* xs = span->xs.data();
    const double* ys = span->ys.data();
    const std::size_t samples = span->xs.size();
    *grid = Grid(std::move(span), xs, ys, samples, start_ms, period_ms, count);
    return SampleStatus::ok;
}

SampleStatus Store::raw(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                        std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                        std::string* reason) const {
    times_ms->clear();
    values->clear();
    if (!has_point(point)) {
        *reason = "unknown point '" + point + "'";
        return SampleStatus::unknown_point;
    }
    auto lease = pool_->lease(reason);
    if (!lease.connection) return SampleStatus::store_error;
    sqlite3_stmt* stmt = lease.connection->raw;
    bind_point(stmt, point);
    sqlite3_bind_int64(stmt, 2, start_ms);
    sqlite3_bind_int64(stmt, 3, end_ms);
    if (!read_rows(lease.connection->db, stmt, times_ms, values, reason)) {
        times_ms->clear();
        values->clear();
        return SampleStatus::store_error;
    }
    return SampleStatus::ok;
}

// Writing side, used by the import command only.
namespace detail {

bool use_write_ahead_log(sqlite3* db, std::string* reason) {
    char* message = nullptr;
    if (sqlite3_exec(db, kWalSql, nullptr, nullptr, &message) != SQLITE_OK) {
        *reason = std::string("cannot switch the store to write-ahead logging: ") +
                  (message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool create_schema(sqlite3* db, std::string* reason) {
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *reason = std::string("cannot create the sample table: ") + (message ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace mspcfit::service
