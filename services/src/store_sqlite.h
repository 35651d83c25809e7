// The SQLite side of the sample store: the schema and the statements every
// read uses, one read-only connection with its prepared statements, and the
// small helpers around them (private to services/src).
#ifndef MSPCFIT_SERVICE_SRC_STORE_SQLITE_H
#define MSPCFIT_SERVICE_SRC_STORE_SQLITE_H

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mspcfit::service {

// One table; its primary key is the (point, time) index that every read uses.
inline constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS samples ("
    " point TEXT NOT NULL, time_ms INTEGER NOT NULL, value REAL NOT NULL,"
    " PRIMARY KEY (point, time_ms)) WITHOUT ROWID";

// The first and the last instant of the part of the series that a span
// [?2, ?3] reads: the sample at or just before ?2 (else ?2) and the one at or
// just after ?3 (else ?3), so that every instant of the span lies between two
// samples of the part or beyond its ends.
inline constexpr const char* kBoundsSql =
    "SELECT COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms <= ?2"
    "                 ORDER BY time_ms DESC LIMIT 1), ?2),"
    "       COALESCE((SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?3"
    "                 ORDER BY time_ms ASC LIMIT 1), ?3)";

// The last sample of ?1 in [?2, ?3]: where a cursor seeks to.
inline constexpr const char* kFloorSql =
    "SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?2 AND time_ms <= ?3"
    " ORDER BY time_ms DESC LIMIT 1";

// The first sample of ?1 in [?2, ?3]: where a search for empty stretches steps to.
inline constexpr const char* kCeilingSql =
    "SELECT time_ms FROM samples WHERE point = ?1 AND time_ms >= ?2 AND time_ms <= ?3"
    " ORDER BY time_ms ASC LIMIT 1";

// Samples of ?1, counted up to ?2: the size of a series before it is loaded.
inline constexpr const char* kCountSql =
    "SELECT count(*) FROM (SELECT 1 FROM samples WHERE point = ?1 LIMIT ?2)";

// The samples of ?1 in [?2, ?3] in time order: raw() and the cursor of a grid.
inline constexpr const char* kRawSql =
    "SELECT time_ms, value FROM samples WHERE point = ?1 AND time_ms >= ?2 AND time_ms <= ?3"
    " ORDER BY time_ms";

inline constexpr const char* kHasSql = "SELECT 1 FROM samples WHERE point = ?1 LIMIT 1";

// Every sample of ?1, at most ?2 of them.
inline constexpr const char* kSeriesSql =
    "SELECT time_ms, value FROM samples WHERE point = ?1 ORDER BY time_ms LIMIT ?2";

// Changes whenever another connection (an import) has committed since the last call.
inline constexpr const char* kVersionSql = "PRAGMA data_version";

inline constexpr const char* kPointsSql = "SELECT DISTINCT point FROM samples ORDER BY point";

inline constexpr int kBusyTimeoutMs = 5000;

// Readers see the last committed samples while an import writes, and an
// interrupted import leaves nothing for a reader to undo.
inline constexpr const char* kWalSql = "PRAGMA journal_mode=WAL";

// One read-only connection with the prepared statements of every read;
// serves one request at a time, as the pool hands it out.
struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* bounds = nullptr;
    sqlite3_stmt* floor = nullptr;
    sqlite3_stmt* ceiling = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* raw = nullptr;
    sqlite3_stmt* has = nullptr;
    sqlite3_stmt* points = nullptr;
    sqlite3_stmt* series = nullptr;
    sqlite3_stmt* version = nullptr;
    std::uint64_t epoch = 0;  // of the pool's files when it was opened

    std::array<sqlite3_stmt*, 9> statements() const {
        return {bounds, floor, ceiling, count, raw, has, points, series, version};
    }
    ~Connection() {
        for (sqlite3_stmt* s : statements()) sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// "what: SQLite's message" (or "out of memory" without a connection).
std::string sqlite_reason(sqlite3* db, const std::string& what);

// Opens `path` read-only and prepares the statements; null with *reason
// (naming a file without the samples table as such) on failure.
std::unique_ptr<Connection> open_connection(const std::string& path, std::string* reason);

// Whether `path` exists and holds at least one byte: an empty journal is no
// interrupted write.
bool file_has_bytes(const std::string& path);

// Reads (time, value) rows of a prepared statement until it is done.
bool read_rows(sqlite3* db, sqlite3_stmt* stmt, std::vector<std::int64_t>* times,
               std::vector<double>* values, std::string* reason);

// Binds `point` as the first parameter of `stmt` (a copy of its bytes).
void bind_point(sqlite3_stmt* stmt, const std::string& point);

// Identity of a file, to tell a file replaced or deleted under an open one.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& o) const {
        return exists == o.exists && device == o.device && inode == o.inode;
    }
};

FileId file_id(const std::string& path);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_SRC_STORE_SQLITE_H
