// The SQLite sample store: opening it, following its files, and the reads
// of the routes (the pool, the readers, the cache and the grid have files of
// their own).
#include "mspcfit/service/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "grid_readers.h"
#include "mspcfit/service/text.h"
#include "series_cache.h"
#include "store_pool.h"
#include "store_sqlite.h"

namespace mspcfit::service {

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

std::size_t Store::held_bytes() const { return cache_->held_bytes(); }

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
        // No wait here: the lease that follows waits, and answers 503 meanwhile.
        if (pool_->reopen(&reason, std::chrono::milliseconds(0)))
            cache_->watch(open_connection(pool_->path, &reason));
    }
}

SampleStatus Store::find_point(const std::string& point, std::string* reason) const {
    follow_replaced_files();
    if (cache_->holds(point)) return SampleStatus::ok;
    auto lease = pool_->lease(reason);
    if (!lease.connection) return lease.failure;
    sqlite3_stmt* stmt = lease.connection->has;
    bind_point(stmt, point);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return SampleStatus::ok;
    if (rc != SQLITE_DONE) {
        *reason = sqlite_reason(lease.connection->db, "reading the store failed");
        return SampleStatus::store_error;
    }
    *reason = "unknown point '" + point + "'";
    return SampleStatus::unknown_point;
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
        return lease.failure;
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
    const SampleStatus found = find_point(point, reason);
    if (found != SampleStatus::ok) return found;
    auto lease = pool_->lease(reason);
    if (!lease.connection) return lease.failure;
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
        if (!lease.connection) return lease.failure;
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
    }                                  // the lease ends before find_point takes one of its own
    return find_point(point, reason);  // ok: its samples all come after end_ms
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
