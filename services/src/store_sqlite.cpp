// The SQLite side of the sample store: connections and their statements.
#include "store_sqlite.h"

namespace mspcfit::service {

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
        {kBoundsSql, &c->bounds}, {kFloorSql, &c->floor},     {kCountSql, &c->count},
        {kRawSql, &c->raw},       {kHasSql, &c->has},         {kPointsSql, &c->points},
        {kSeriesSql, &c->series}, {kVersionSql, &c->version}, {kCeilingSql, &c->ceiling}};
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

FileId file_id(const std::string& path) {
    struct stat info;
    FileId id;
    if (::stat(path.c_str(), &info) != 0) return id;
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    return id;
}

}  // namespace mspcfit::service
