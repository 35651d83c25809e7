// The SQLite sample store: schema, pooled read-only connections, sampling.
#include "mspcfit/service/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

// One table; its primary key is the (point, time) index that every read uses.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS samples ("
    " point TEXT NOT NULL, time_ms INTEGER NOT NULL, value REAL NOT NULL,"
    " PRIMARY KEY (point, time_ms)) WITHOUT ROWID";

// The first and the last instant of the part of the series that a span
// [?2, ?3] reads: the sample at or just before ?2 (else ?2) and the one at or
// just after ?3 (else ?3), so that every instant of the span lies between two
// samples of the part or beyond its ends.
constexpr const char* kBoundsSql =
    "SELECT COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms <= ?2"
    "                 ORDER BY time_ms DESC LIMIT 1), ?2),"
    "       COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?3"
    "                 ORDER BY time_ms ASC LIMIT 1), ?3)";

// The last sample of ?1 in [?2, ?3]: where a cursor seeks to.
constexpr const char* kFloorSql =
    "SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?2 AND time_ms <= ?3"
    " ORDER BY time_ms DESC LIMIT 1";

// Samples of ?1, counted up to ?2: the size of a series before it is loaded.
constexpr const char* kCountSql =
    "SELECT count(*) FROM (SELECT 1 FROM samples WHERE point = ?1 LIMIT ?2)";

// The samples of ?1 in [?2, ?3] in time order: raw() and the cursor of a grid.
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
    sqlite3_stmt* bounds = nullptr;
    sqlite3_stmt* floor = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* raw = nullptr;
    sqlite3_stmt* has = nullptr;
    sqlite3_stmt* points = nullptr;
    sqlite3_stmt* series = nullptr;
    sqlite3_stmt* version = nullptr;
    std::uint64_t epoch = 0;  // of the pool's files when it was opened

    std::array<sqlite3_stmt*, 8> statements() const {
        return {bounds, floor, count, raw, has, points, series, version};
    }
    ~Connection() {
        for (sqlite3_stmt* s : statements()) sqlite3_finalize(s);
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
    } statements[] = {{kBoundsSql, &c->bounds}, {kFloorSql, &c->floor},    {kCountSql, &c->count},
                      {kRawSql, &c->raw},       {kHasSql, &c->has},        {kPointsSql, &c->points},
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

// y at x on the line through (x0, y0) and (x1, y1), x0 < x < x1.
double between(std::int64_t x0, double y0, std::int64_t x1, double y1, std::int64_t x) {
    const double slope = (y1 - y0) / static_cast<double>(x1 - x0);
    return slope * static_cast<double>(x - x0) + y0;
}

// Linear interpolation of the samples at x, as numpy.interp computes it,
// holding the end values outside. `j` is the index of the last sample at or
// before the previous x; the xs of one call sequence rise.
double interpolate(const SeriesView& s, std::int64_t x, std::size_t* j) {
    while (*j + 1 < s.size && s.xs[*j + 1] <= x) ++*j;
    if (x <= s.xs[0]) return s.ys[0];
    if (*j + 1 >= s.size) return s.ys[s.size - 1];
    const std::size_t i = *j;
    if (s.xs[i] == x) return s.ys[i];
    return between(s.xs[i], s.ys[i], s.xs[i + 1], s.ys[i + 1], x);
}

// The part of a whole series that a span reads (kBoundsSql): the samples in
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

// Identity of a file, to tell a file replaced or deleted under an open one.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& o) const {
        return exists == o.exists && device == o.device && inode == o.inode;
    }
};

FileId file_id(const std::string& path) {
    struct stat info;
    FileId id;
    if (::stat(path.c_str(), &info) != 0) return id;
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    return id;
}

}  // namespace

struct Store::Pool {
    std::string path;
    std::mutex mutex;
    std::condition_variable returned;  // a connection of an old epoch came back
    std::vector<std::unique_ptr<Connection>> idle;
    // The -wal and -shm files as the open connections hold them. When either
    // changes (an operator deleted them, an import then made new ones) a new
    // epoch begins: SQLite shares one -shm mapping among all connections of a
    // process to a file, so the pool is opened again only once every
    // connection of the old epoch has been closed.
    FileId wal, shm;
    std::uint64_t epoch = 0;
    bool attached = false;                     // a connection of this epoch holds the files
    std::map<std::uint64_t, std::size_t> out;  // leased connections by epoch

    // How long a request waits for the requests still reading the old files.
    static constexpr auto kReopenWait = std::chrono::seconds(2);

    // A connection for the caller alone; back to the pool when the lease ends.
    struct Lease {
        Pool* pool;
        std::unique_ptr<Connection> connection;
        Lease(Pool* p, std::unique_ptr<Connection> c) : pool(p), connection(std::move(c)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (!connection) return;
            for (sqlite3_stmt* s : connection->statements()) {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
            // A cursor's read transaction ends with its lease.
            if (!sqlite3_get_autocommit(connection->db))
                sqlite3_exec(connection->db, "ROLLBACK", nullptr, nullptr, nullptr);
            std::lock_guard<std::mutex> lock(pool->mutex);
            const std::uint64_t of = connection->epoch;
            if (of == pool->epoch) {
                pool->idle.push_back(std::move(connection));
            } else {
                connection.reset();  // closed before it is counted back
            }
            if (--pool->out[of] == 0) pool->out.erase(of);
            if (of != pool->epoch) pool->returned.notify_all();
        }
    };

    Lease lease(std::string* reason) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!attached && !reattach(lock, reason)) return Lease{this, nullptr};
        const std::uint64_t now = epoch;
        if (!idle.empty()) {
            Lease l{this, std::move(idle.back())};
            idle.pop_back();
            ++out[now];
            return l;
        }
        lock.unlock();
        auto fresh = open_connection(path, reason);
        if (!fresh) return Lease{this, nullptr};
        fresh->epoch = now;
        lock.lock();
        ++out[now];
        return Lease{this, std::move(fresh)};
    }

    // Under the mutex: whether a connection of an old epoch is still leased.
    bool old_ones_out() const {
        return std::any_of(out.begin(), out.end(),
                           [this](const auto& n) { return n.first != epoch && n.second != 0; });
    }

    // Under `lock`: opens the pool again once the connections of the old
    // epoch have come back (waiting kReopenWait at most for them).
    bool reattach(std::unique_lock<std::mutex>& lock, std::string* reason) {
        returned.wait_for(lock, kReopenWait, [this] { return !old_ones_out(); });
        if (old_ones_out()) {
            *reason =
                "the store's -wal and -shm files were deleted or replaced; it is opened "
                "again once the requests still reading them end";
            return false;
        }
        return attach(reason);
    }

    // Under the mutex: a connection of the present epoch that has read once,
    // so that it holds the -wal and -shm files (SQLite opens them with the
    // first read, and deletes them when the last connection closes), and the
    // identity of those files.
    bool attach(std::string* reason) {
        auto c = open_connection(path, reason);
        if (!c) return false;
        c->epoch = epoch;
        bind_point(c->has, std::string());
        const int rc = sqlite3_step(c->has);
        sqlite3_reset(c->has);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            *reason = sqlite_reason(c->db, "cannot read the store " + path);
            return false;
        }
        wal = file_id(path + "-wal");
        shm = file_id(path + "-shm");
        idle.push_back(std::move(c));
        attached = true;
        return true;
    }

    // Whether the -wal or -shm file is no longer the one the connections
    // hold; then the idle connections are closed and a new epoch begins, to
    // be opened by the next lease. Cost: two stat calls.
    bool files_replaced() {
        const FileId wal_now = file_id(path + "-wal");
        const FileId shm_now = file_id(path + "-shm");
        std::lock_guard<std::mutex> lock(mutex);
        if (!attached || (wal_now == wal && shm_now == shm)) return false;
        idle.clear();
        ++epoch;
        attached = false;
        return true;
    }

    // Opens the pool again now if it is due (see reattach); whether it is open.
    bool reopen(std::string* reason) {
        std::unique_lock<std::mutex> lock(mutex);
        return attached || reattach(lock, reason);
    }
};

// What a grid reads its values from.
class Grid::Reader {
  public:
    virtual ~Reader() = default;
    // The value at instant t; t rises between calls, or the reading starts over.
    virtual double value_at(std::int64_t t) = 0;
    virtual void set_deadline(const Deadline&) {}

    SampleStatus status = SampleStatus::ok;
    std::string reason;  // when status is not ok
};

namespace {

// The part of a whole series in memory (a kept series of the cache).
class SeriesReader : public Grid::Reader {
  public:
    SeriesReader(std::shared_ptr<const void> keep, SeriesView view)
        : keep_(std::move(keep)), view_(view) {}

    double value_at(std::int64_t t) override {
        if (t < last_time_) cursor_ = 0;
        last_time_ = t;
        return interpolate(view_, t, &cursor_);
    }

  private:
    std::shared_ptr<const void> keep_;  // owns what view_ points into
    SeriesView view_;
    std::size_t cursor_ = 0;  // the last sample at or before the last instant read
    std::int64_t last_time_ = 0;
};

// A cursor over the part of one series in the file that a span reads
// (kBoundsSql), in one read transaction, so that every value comes from the
// same committed samples. It steps through the samples as the instants
// rise; when an instant lies more than a few samples ahead (a coarse grid
// over dense samples) it seeks to it with the index instead. Memory: two
// samples, whatever the span holds; time: O(instants * log samples) at most.
class CursorReader : public Grid::Reader {
  public:
    // Reads the part's bounds; unknown_point when the point has no sample.
    static SampleStatus open(Store::Pool::Lease lease, const std::string& point,
                             std::int64_t start_ms, std::int64_t end_ms,
                             std::unique_ptr<CursorReader>* out, std::string* reason) {
        Connection& c = *lease.connection;
        if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *reason = sqlite_reason(c.db, "reading the store failed");
            return SampleStatus::store_error;
        }
        bind_point(c.bounds, point);
        sqlite3_bind_int64(c.bounds, 2, start_ms);
        sqlite3_bind_int64(c.bounds, 3, end_ms);
        if (sqlite3_step(c.bounds) != SQLITE_ROW) {
            *reason = sqlite_reason(c.db, "reading the store failed");
            return SampleStatus::store_error;
        }
        const std::int64_t lo = sqlite3_column_int64(c.bounds, 0);
        const std::int64_t hi = sqlite3_column_int64(c.bounds, 1);
        sqlite3_reset(c.bounds);
        std::unique_ptr<CursorReader> reader(new CursorReader(std::move(lease), point, lo, hi));
        reader->seek_from(lo, lo);
        if (reader->status != SampleStatus::ok) {
            *reason = reader->reason;
            return reader->status;
        }
        if (!reader->has_next_ && !reader->has_last_) {
            *reason = "unknown point '" + point + "'";
            return SampleStatus::unknown_point;
        }
        *out = std::move(reader);
        return SampleStatus::ok;
    }

    void set_deadline(const Deadline& deadline) override { deadline_ = deadline; }

    double value_at(std::int64_t t) override {
        if (status != SampleStatus::ok) return std::nan("");
        if (t < last_time_) seek(t);
        last_time_ = t;
        for (int steps = 0; has_next_ && next_.x <= t; ++steps) {
            if (steps == kStepsBeforeSeek) {
                seek(t);
                continue;
            }
            last_ = next_;
            has_last_ = true;
            step();
        }
        if (status != SampleStatus::ok) return std::nan("");
        // As interpolate() over the part: its first value before it, its
        // last one after it, the sample itself at its instant.
        if (!has_last_) return next_.y;
        if (!has_next_ || last_.x == t) return last_.y;
        return between(last_.x, last_.y, next_.x, next_.y, t);
    }

  private:
    struct Sample {
        std::int64_t x = 0;
        double y = 0.0;
    };
    // Samples stepped over before a seek is cheaper (a seek is two walks
    // down the index, a step a fraction of one).
    static constexpr int kStepsBeforeSeek = 32;
    // Reads and seeks between two looks at the deadline.
    static constexpr unsigned kReadsPerLook = 1024;

    CursorReader(Store::Pool::Lease lease, const std::string& point, std::int64_t lo,
                 std::int64_t hi)
        : lease_(std::move(lease)), point_(point), lo_(lo), hi_(hi) {}

    // Puts the cursor on the last sample of the part at or before t (the
    // first one of the part when there is none).
    void seek(std::int64_t t) {
        if (!look()) return;
        Connection& c = *lease_.connection;
        bind_point(c.floor, point_);
        sqlite3_bind_int64(c.floor, 2, lo_);
        sqlite3_bind_int64(c.floor, 3, std::min(t, hi_));
        const int rc = sqlite3_step(c.floor);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail_store();
        const std::int64_t from = rc == SQLITE_ROW ? sqlite3_column_int64(c.floor, 0) : lo_;
        sqlite3_reset(c.floor);
        seek_from(from, t);
    }

    // Restarts the range at `from`; the first sample becomes the last one
    // read when it is at or before t, else the next one.
    void seek_from(std::int64_t from, std::int64_t t) {
        Connection& c = *lease_.connection;
        sqlite3_reset(c.raw);
        bind_point(c.raw, point_);
        sqlite3_bind_int64(c.raw, 2, from);
        sqlite3_bind_int64(c.raw, 3, hi_);
        has_last_ = false;
        step();
        if (has_next_ && next_.x <= t) {
            last_ = next_;
            has_last_ = true;
            step();
        }
    }

    // The next sample of the range into next_.
    void step() {
        if (!look()) return;
        sqlite3_stmt* range = lease_.connection->raw;
        const int rc = sqlite3_step(range);
        has_next_ = rc == SQLITE_ROW;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail_store();
        if (has_next_) next_ = {sqlite3_column_int64(range, 0), sqlite3_column_double(range, 1)};
    }

    // Counts a read; false (and failed) once the deadline has passed.
    bool look() {
        if (status != SampleStatus::ok) return false;
        if (++reads_ % kReadsPerLook != 0 || !deadline_.passed()) return true;
        status = SampleStatus::past_deadline;
        reason = deadline_.stopping() ? "the service is stopping"
                                      : "reading the store ran past the request's deadline";
        has_next_ = false;
        return false;
    }

    void fail_store() {
        status = SampleStatus::store_error;
        reason = sqlite_reason(lease_.connection->db, "reading the store failed");
        has_next_ = false;
    }

    Store::Pool::Lease lease_;
    std::string point_;
    std::int64_t lo_, hi_;  // the part of the series the span reads
    Deadline deadline_;
    unsigned reads_ = 0;
    Sample last_, next_;  // the last sample at or before the last instant, the one after
    bool has_last_ = false, has_next_ = false;
    std::int64_t last_time_ = 0;
};

}  // namespace

Grid::Grid() = default;
Grid::Grid(std::unique_ptr<Reader> reader, std::int64_t start_ms, double period_ms,
           std::size_t count)
    : reader_(std::move(reader)), start_ms_(start_ms), period_ms_(period_ms), count_(count) {}
Grid::Grid(Grid&&) noexcept = default;
Grid& Grid::operator=(Grid&&) noexcept = default;
Grid::~Grid() = default;

std::int64_t Grid::time_at(std::size_t i) const {
    return start_ms_ + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * period_ms_));
}

double Grid::value_at(std::size_t i) { return reader_->value_at(time_at(i)); }

void Grid::set_deadline(const Deadline& deadline) {
    if (reader_) reader_->set_deadline(deadline);
}

bool Grid::failed() const { return reader_ && reader_->status != SampleStatus::ok; }

SampleStatus Grid::failure(std::string* reason) const {
    if (!failed()) return SampleStatus::ok;
    *reason = reader_->reason;
    return reader_->status;
}

// Whole series of points read once and kept, up to a byte cap, so that a
// request for a point seen before reads no SQLite at all. A series is read
// only when it takes at most a quarter of the cap (kShare) and the room it
// needs is left (counted first, and held while it is read, so that loads in
// flight keep to the cap too); a point whose series does not fit is read
// through a cursor, span by span. Every use first asks
// a connection of its own whether another one has committed to the file
// since (an import into the served store); if so, everything kept is dropped.
struct Store::Cache {
    struct Series {
        std::vector<std::int64_t> xs;
        std::vector<double> ys;
    };

    // What a lookup found: the series, or whether the caller is to count
    // (up to `room_rows`) and then claim and read it, with the generation.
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

    // The largest part of the cap that one series may take: a point of many
    // samples (a store of one dense point) is then read through its cursor
    // instead of filling the cache alone, at least four series fit, and the
    // first read of one kept (at most 4 M samples with the default cap) stays
    // a fraction of a second.
    static constexpr std::size_t kShare = 4;

    explicit Cache(std::size_t cap_bytes) : cap(cap_bytes) {}

    bool enabled() const { return cap != 0; }

    // Under the mutex: the bytes a series may be charged now, neither kept
    // nor held by a load, and within its share of the cap.
    std::size_t room() const {
        const std::size_t taken = used + loading_bytes;
        return std::min(cap > taken ? cap - taken : 0, cap / kShare);
    }

    // Bytes of the series kept now (none kept from before a commit).
    std::size_t kept_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        current();
        return used;
    }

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
        const std::size_t left = room();
        if (left < charge(point, 1)) return found;
        found.may_load = true;
        found.room_rows = (left - charge(point, 0)) / (sizeof(std::int64_t) + sizeof(double));
        found.generation = generation;
        loading.insert(point);
        return found;
    }

    // After find() asked for a read and the caller counted `rows` samples:
    // whether the room for them is still there; then it is held until
    // finish(). When it is not, the load ends here.
    bool claim(const std::string& point, std::uint64_t read_generation, std::size_t rows) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t bytes = charge(point, rows);
        if (read_generation == generation && rows != 0 && bytes <= room()) {
            loading_bytes += bytes;
            return true;
        }
        loading.erase(point);
        if (read_generation == generation && rows != 0) oversized.insert(point);
        return false;
    }

    // Ends a load that claim() let go on. `read` is null when the read failed.
    void finish(const std::string& point, std::uint64_t read_generation, std::size_t claimed_rows,
                std::shared_ptr<const Series> read) {
        std::lock_guard<std::mutex> lock(mutex);
        loading.erase(point);
        const std::size_t bytes = charge(point, claimed_rows);
        loading_bytes -= bytes;
        // A commit seen since the read began may have changed what it read.
        if (read_generation != generation || !read) return;
        used += bytes;
        series.emplace(point, std::move(read));
    }

    // Ends a load that find() asked for before it was claimed (the count failed).
    void cancel(const std::string& point) {
        std::lock_guard<std::mutex> lock(mutex);
        loading.erase(point);
    }

    // Whether the series of `point` is kept (then the point exists).
    bool holds(const std::string& point) {
        if (!enabled()) return false;
        std::lock_guard<std::mutex> lock(mutex);
        return current() && series.count(point) != 0;
    }

    // A new watcher after the store's files were replaced (null: none until
    // the store is open again, and nothing is kept meanwhile): what is kept
    // is dropped at the next look.
    void watch(std::unique_ptr<Connection> fresh) {
        std::lock_guard<std::mutex> lock(mutex);
        watcher = std::move(fresh);
        version_known = false;
        series.clear();
        used = 0;
        ++generation;
    }

    bool watching() {
        std::lock_guard<std::mutex> lock(mutex);
        return watcher != nullptr;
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
    std::size_t used = 0;           // bytes of the kept series
    std::size_t loading_bytes = 0;  // bytes held by loads in flight
    std::map<std::string, std::shared_ptr<const Series>> series;
    std::set<std::string> loading;    // being read by some request now
    std::set<std::string> oversized;  // did not fit the room left (or its share) when counted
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
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (!pool->attach(reason)) return nullptr;
    }
    auto cache = std::make_unique<Cache>(cache_bytes);
    if (cache->enabled()) {
        cache->watcher = open_connection(path, reason);
        if (!cache->watcher) return nullptr;
        std::lock_guard<std::mutex> lock(cache->mutex);
        cache->current();
    }
    return std::unique_ptr<Store>(new Store(std::move(pool), std::move(cache)));
}

void Store::set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

std::size_t Store::kept_bytes() const { return cache_->kept_bytes(); }

// Connections that still hold deleted -wal and -shm files would never see a
// commit again (an import makes new ones): the store is opened afresh then,
// the cache's watcher first closed, and read from the file until it is
// opened again.
void Store::follow_replaced_files() const {
    if (pool_->files_replaced()) {
        cache_->watch(nullptr);
        std::string reason;
        const bool opened = pool_->reopen(&reason);
        if (log_) {
            log_("the files " + pool_->path + "-wal and " + pool_->path +
                 "-shm were deleted or replaced while serving; " +
                 (opened ? "reopened the store" : reason));
        }
    }
    if (cache_->enabled() && !cache_->watching()) {
        std::string reason;
        if (pool_->reopen(&reason)) cache_->watch(open_connection(pool_->path, &reason));
    }
}

bool Store::has_point(const std::string& point) const {
    follow_replaced_files();
    if (cache_->holds(point)) return true;
    std::string reason;
    auto lease = pool_->lease(&reason);
    if (!lease.connection) return false;
    sqlite3_stmt* stmt = lease.connection->has;
    bind_point(stmt, point);
    return sqlite3_step(stmt) == SQLITE_ROW;
}

std::vector<std::string> Store::points() const {
    follow_replaced_files();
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
    SampleStatus status = grid(point, start_ms, end_ms, period_ms, max_samples, &g, reason);
    if (status != SampleStatus::ok) return status;
    times_ms->resize(g.size());
    values->resize(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
        (*times_ms)[i] = g.time_at(i);
        (*values)[i] = g.value_at(i);
    }
    status = g.failure(reason);
    if (status != SampleStatus::ok) {
        times_ms->clear();
        values->clear();
    }
    return status;
}

namespace {

// Counts the samples of `point` in the file, up to `limit`; -1 on failure.
long long count_samples(Connection& c, const std::string& point, std::size_t limit,
                        std::string* reason) {
    bind_point(c.count, point);
    sqlite3_bind_int64(c.count, 2,
                       static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT64_MAX)));
    const int rc = sqlite3_step(c.count);
    const long long n = rc == SQLITE_ROW ? sqlite3_column_int64(c.count, 0) : -1;
    if (n < 0) *reason = sqlite_reason(c.db, "reading the store failed");
    sqlite3_reset(c.count);
    return n;
}

// Reads the whole series of `point` for the cache, when find() asked for it
// and it fits: counted first, then read into vectors of exactly that size,
// both in one read transaction. *loaded stays null when it was not read
// (then the caller reads through a cursor); false only on a store failure.
bool load_series(Store::Cache& cache, Connection& c, const std::string& point,
                 const Store::Cache::Lookup& kept,
                 std::shared_ptr<const Store::Cache::Series>* loaded, std::string* reason) {
    if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        cache.cancel(point);
        *reason = sqlite_reason(c.db, "reading the store failed");
        return false;
    }
    const long long rows = count_samples(c, point, kept.room_rows + 1, reason);
    if (rows < 0) {
        cache.cancel(point);
        return false;
    }
    const auto counted = static_cast<std::size_t>(rows);
    if (!cache.claim(point, kept.generation, counted)) {
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return true;
    }
    auto series = std::make_shared<Store::Cache::Series>();
    series->xs.reserve(counted);
    series->ys.reserve(counted);
    sqlite3_stmt* stmt = c.series;
    bind_point(stmt, point);
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(counted));
    const bool read = read_rows(c.db, stmt, &series->xs, &series->ys, reason);
    sqlite3_reset(stmt);
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    const bool whole = read && series->xs.size() == counted;
    cache.finish(point, kept.generation, counted, whole ? series : nullptr);
    if (whole) *loaded = std::move(series);
    return read;
}

}  // namespace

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
    follow_replaced_files();
    // The grid over the samples of a whole series, which `keep` owns.
    const auto over = [&](std::shared_ptr<const Cache::Series> keep) {
        const SeriesView view = span_of(keep->xs, keep->ys, start_ms, end_ms);
        *grid =
            Grid(std::make_unique<SeriesReader>(std::move(keep), view), start_ms, period_ms, count);
    };

    const Cache::Lookup kept = cache_->find(point);
    if (kept.series) {
        over(kept.series);
        return SampleStatus::ok;
    }
    auto lease = pool_->lease(reason);
    if (!lease.connection) {
        if (kept.may_load) cache_->cancel(point);
        return SampleStatus::store_error;
    }
    if (kept.may_load) {
        std::shared_ptr<const Cache::Series> loaded;
        if (!load_series(*cache_, *lease.connection, point, kept, &loaded, reason))
            return SampleStatus::store_error;
        if (loaded) {
            over(std::move(loaded));
            return SampleStatus::ok;
        }
    }
    std::unique_ptr<CursorReader> cursor;
    const SampleStatus status =
        CursorReader::open(std::move(lease), point, start_ms, end_ms, &cursor, reason);
    if (status != SampleStatus::ok) return status;
    *grid = Grid(std::move(cursor), start_ms, period_ms, count);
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

SampleStatus Store::last_stored(const std::string& point, std::int64_t end_ms,
                                std::optional<std::int64_t>* time_ms, std::string* reason) const {
    time_ms->reset();
    follow_replaced_files();
    {
        auto lease = pool_->lease(reason);
        if (!lease.connection) return SampleStatus::store_error;
        sqlite3_stmt* stmt = lease.connection->floor;
        bind_point(stmt, point);
        sqlite3_bind_int64(stmt, 2, std::numeric_limits<std::int64_t>::min());
        sqlite3_bind_int64(stmt, 3, end_ms);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            *time_ms = sqlite3_column_int64(stmt, 0);
            return SampleStatus::ok;
        }
        if (rc != SQLITE_DONE) {
            *reason = sqlite_reason(lease.connection->db, "reading the store failed");
            return SampleStatus::store_error;
        }
    }  // the lease ends before has_point takes one of its own
    if (has_point(point)) return SampleStatus::ok;  // its samples all come after end_ms
    *reason = "unknown point '" + point + "'";
    return SampleStatus::unknown_point;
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
