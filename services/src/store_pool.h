// The pool of read-only connections of the sample store, and how it follows
// -wal and -shm files that are deleted or replaced while it serves (private
// to services/src).
#ifndef MSPCFIT_SERVICE_SRC_STORE_POOL_H
#define MSPCFIT_SERVICE_SRC_STORE_POOL_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mspcfit/service/store.h"
#include "store_sqlite.h"

namespace mspcfit::service {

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
    // Without one, `failure` says why: reopening while the requests that read
    // the replaced files go on, store_error when SQLite could not open it.
    struct Lease {
        Pool* pool;
        std::unique_ptr<Connection> connection;
        SampleStatus failure = SampleStatus::ok;
        Lease(Pool* p, std::unique_ptr<Connection> c) : pool(p), connection(std::move(c)) {}
        Lease(Pool* p, SampleStatus why) : pool(p), failure(why) {}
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
        if (!attached) {
            const SampleStatus reopened = reattach(lock, reason);
            if (reopened != SampleStatus::ok) return Lease{this, reopened};
        }
        const std::uint64_t now = epoch;
        if (!idle.empty()) {
            Lease l{this, std::move(idle.back())};
            idle.pop_back();
            ++out[now];
            return l;
        }
        lock.unlock();
        auto fresh = open_connection(path, reason);
        if (!fresh) return Lease{this, SampleStatus::store_error};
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
    // epoch have come back (waiting `wait` at most for them): reopening
    // while they have not, store_error when it cannot be opened.
    SampleStatus reattach(std::unique_lock<std::mutex>& lock, std::string* reason,
                          std::chrono::milliseconds wait = kReopenWait) {
        returned.wait_for(lock, wait, [this] { return !old_ones_out(); });
        if (old_ones_out()) {
            *reason =
                "the store's -wal and -shm files were deleted or replaced; it is opened "
                "again once the requests still reading them end";
            return SampleStatus::reopening;
        }
        return attach(reason) ? SampleStatus::ok : SampleStatus::store_error;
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

    // Opens the pool again now if it is due (see reattach, waiting `wait` at
    // most); whether it is open.
    bool reopen(std::string* reason, std::chrono::milliseconds wait = kReopenWait) {
        std::unique_lock<std::mutex> lock(mutex);
        return attached || reattach(lock, reason, wait) == SampleStatus::ok;
    }
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_SRC_STORE_POOL_H
