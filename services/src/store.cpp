// The SQLite sample store: schema, pooled read-only connections, sampling.
#include "mspcfit/service/store.h"

#include <sqlite3.h>

#include <cmath>
#include <mutex>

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

constexpr const char* kPointsSql = "SELECT DISTINCT point FROM samples ORDER BY point";

constexpr int kBusyTimeoutMs = 5000;

struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* sample = nullptr;
    sqlite3_stmt* raw = nullptr;
    sqlite3_stmt* has = nullptr;
    sqlite3_stmt* points = nullptr;

    ~Connection() {
        sqlite3_finalize(sample);
        sqlite3_finalize(raw);
        sqlite3_finalize(has);
        sqlite3_finalize(points);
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
    } statements[] = {
        {kSampleSql, &c->sample}, {kRawSql, &c->raw}, {kHasSql, &c->has}, {kPointsSql, &c->points}};
    for (const auto& s : statements) {
        if (sqlite3_prepare_v2(c->db, s.sql, -1, s.stmt, nullptr) != SQLITE_OK) {
            *reason = sqlite_reason(c->db, "the store " + path + " holds no sample table");
            return nullptr;
        }
    }
    return c;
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

// Linear interpolation of the samples (xs, ys) at x, as numpy.interp computes
// it, holding the end values outside. `j` is the index of the last sample at
// or before the previous x; the xs of one call sequence rise.
double interpolate(const std::vector<std::int64_t>& xs, const std::vector<double>& ys,
                   std::int64_t x, std::size_t* j) {
    while (*j + 1 < xs.size() && xs[*j + 1] <= x) ++*j;
    if (x <= xs.front()) return ys.front();
    if (*j + 1 >= xs.size()) return ys.back();
    const std::size_t i = *j;
    if (xs[i] == x) return ys[i];
    const double slope = (ys[i + 1] - ys[i]) / static_cast<double>(xs[i + 1] - xs[i]);
    return slope * static_cast<double>(x - xs[i]) + ys[i];
}

}  // namespace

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
            for (sqlite3_stmt* s :
                 {connection->sample, connection->raw, connection->has, connection->points}) {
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

Store::Store(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::string& path, std::string* reason) {
    auto pool = std::make_unique<Pool>();
    pool->path = path;
    auto first = open_connection(path, reason);
    if (!first) return nullptr;
    pool->idle.push_back(std::move(first));
    return std::unique_ptr<Store>(new Store(std::move(pool)));
}

bool Store::has_point(const std::string& point) const {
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
        *reason = "the span holds " + std::to_string(count) + " samples, more than the cap of " +
                  std::to_string(max_samples);
        return SampleStatus::too_many_samples;
    }

    auto lease = pool_->lease(reason);
    if (!lease.connection) return SampleStatus::store_error;
    sqlite3* db = lease.connection->db;
    sqlite3_stmt* stmt = lease.connection->sample;
    bind_point(stmt, point);
    sqlite3_bind_int64(stmt, 2, start_ms);
    sqlite3_bind_int64(stmt, 3, end_ms);
    std::vector<std::int64_t> xs;
    std::vector<double> ys;
    if (!read_rows(db, stmt, &xs, &ys, reason)) return SampleStatus::store_error;
    if (xs.empty()) {
        *reason = "unknown point '" + point + "'";
        return SampleStatus::unknown_point;
    }

    times_ms->reserve(count);
    values->reserve(count);
    std::size_t j = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t t =
            start_ms + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * period_ms));
        times_ms->push_back(t);
        values->push_back(interpolate(xs, ys, t, &j));
    }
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
