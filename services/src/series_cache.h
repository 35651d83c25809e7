// The series cache of the sample store: whole series kept in memory up to a
// byte cap (private to services/src).
#ifndef MSPCFIT_SERVICE_SRC_SERIES_CACHE_H
#define MSPCFIT_SERVICE_SRC_SERIES_CACHE_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mspcfit/service/store.h"
#include "store_sqlite.h"

namespace mspcfit::service {

// Whole series of points read once and kept, up to a byte cap, so that a
// request for a point seen before reads no SQLite at all. A series is read
// only when it takes at most a quarter of the cap (kShare) and the room it
// needs is left (counted first, and held while it is read, so that loads in
// flight keep to the cap too); a point whose series does not fit is read
// through a cursor, span by span. Every use first asks
// a connection of its own whether another one has committed to the file
// since (an import into the served store); if so, everything kept is dropped.
// A dropped series that answers in flight still read from stays charged
// against the cap until the last of them lets go, so that periodic imports
// and slow clients cannot make the series in memory outgrow it.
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

    // Under the mutex: the bytes a series may be charged now, neither kept,
    // nor held by a load or by the answers still reading a dropped series,
    // and within its share of the cap.
    std::size_t room() {
        const std::size_t taken = used + loading_bytes + held();
        return std::min(cap > taken ? cap - taken : 0, cap / kShare);
    }

    // Bytes of the series kept now (none kept from before a commit).
    std::size_t kept_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        current();
        return used;
    }

    // Bytes of the dropped series that answers in flight still hold.
    std::size_t held_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        current();
        return held();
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
        drop_all();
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
        drop_all();
        oversized.clear();
        version = now;
        version_known = read;
        return read;
    }

    // Under the mutex: drops every kept series, and keeps charging those that
    // an answer holds besides the cache (a use count above one: only find()
    // hands a series out, under the mutex, so one held by the cache alone
    // cannot be taken meanwhile).
    void drop_all() {
        for (const auto& [point, kept] : series) {
            if (kept.use_count() > 1) dropped.push_back({kept, charge(point, kept->xs.size())});
        }
        series.clear();
        used = 0;
        ++generation;
    }

    // Under the mutex: the bytes of the dropped series still held, forgetting
    // those let go. Cost: one look at each dropped series still counted.
    std::size_t held() {
        std::size_t bytes = 0;
        std::size_t alive = 0;
        for (std::size_t i = 0; i < dropped.size(); ++i) {
            if (dropped[i].series.expired()) continue;
            bytes += dropped[i].bytes;
            if (alive != i) dropped[alive] = std::move(dropped[i]);  // no move onto itself
            ++alive;
        }
        dropped.resize(alive);
        return bytes;
    }

    // A series dropped at a commit while an answer still read from it.
    struct Dropped {
        std::weak_ptr<const Series> series;
        std::size_t bytes;
    };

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
    std::vector<Dropped> dropped;     // still charged until their answers let go
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_SRC_SERIES_CACHE_H
