// The import command: a CSV of stored instants into the sample store.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "mspcfit/service/store.h"

namespace mspcfit::service {
namespace detail {
bool create_schema(sqlite3* db, std::string* reason);
}

namespace {

// Splits CSV text into records of fields (RFC 4180: fields may be quoted, a
// doubled quote inside stands for one; CR LF and LF end a record).
class CsvReader {
  public:
    explicit CsvReader(std::string text) : text_(std::move(text)) {
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;  // a UTF-8 byte order mark
    }

    // Next record into *fields; false at the end of the text or on a broken
    // quote (then *error is set). *line is the record's first line.
    bool next(std::vector<std::string>* fields, long* line, std::string* error) {
        fields->clear();
        if (pos_ >= text_.size()) return false;
        *line = line_;
        std::string field;
        bool quoted = false;
        for (;;) {
            if (pos_ >= text_.size()) {
                if (quoted) {
                    *error = "a quoted field is not closed";
                    return false;
                }
                fields->push_back(std::move(field));
                return true;
            }
            const char c = text_[pos_++];
            if (quoted) {
                if (c == '"') {
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        field += '"';
                        ++pos_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++line_;
                    field += c;
                }
            } else if (c == '"' && field.empty()) {
                quoted = true;
            } else if (c == ',') {
                fields->push_back(std::move(field));
                field.clear();
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
                ++line_;
                fields->push_back(std::move(field));
                return true;
            } else {
                field += c;
            }
        }
    }

  private:
    std::string text_;
    std::size_t pos_ = 0;
    long line_ = 1;
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<double> parse_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string at(long line, std::size_t column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column + 1) + ": ";
}

struct Database {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    ~Database() {
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
};

bool exec(sqlite3* db, const char* sql, std::string* reason) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *reason = std::string(sql) + ": " + sqlite3_errmsg(db);
    return false;
}

}  // namespace

long long import_csv(const std::string& store_path, const std::string& csv_path,
                     std::string* reason) {
    std::ifstream in(csv_path, std::ios::binary);
    if (!in) {
        *reason = "cannot read " + csv_path;
        return -1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    CsvReader csv(buffer.str());

    std::vector<std::string> header;
    long line = 0;
    std::string error;
    if (!csv.next(&header, &line, &error) || header.empty() || header[0] != "time") {
        *reason = csv_path + ": the header must start with the column \"time\"" +
                  (error.empty() ? "" : " (" + error + ")");
        return -1;
    }
    std::set<std::string> seen;
    for (std::size_t c = 1; c < header.size(); ++c) {
        if (header[c].empty() || !seen.insert(header[c]).second) {
            *reason = csv_path + ": " + at(line, c) + "point name '" + header[c] +
                      "' is empty or repeated";
            return -1;
        }
    }

    Database d;
    if (sqlite3_open_v2(store_path.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *reason = "cannot open the store " + store_path + ": " +
                  (d.db ? sqlite3_errmsg(d.db) : "out of memory");
        return -1;
    }
    sqlite3_busy_timeout(d.db, 5000);
    if (!detail::create_schema(d.db, reason)) return -1;
    if (sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO samples VALUES (?1, ?2, ?3)", -1,
                           &d.insert, nullptr) != SQLITE_OK) {
        *reason = std::string("cannot prepare the insert: ") + sqlite3_errmsg(d.db);
        return -1;
    }
    // One transaction: all rows or none, and fast.
    if (!exec(d.db, "BEGIN IMMEDIATE", reason)) return -1;

    long long written = 0;
    std::vector<std::string> fields;
    while (csv.next(&fields, &line, &error)) {
        if (fields.size() == 1 && trim_blanks(fields[0]).empty()) continue;  // a blank line
        if (fields.size() != header.size()) {
            *reason = csv_path + ": line " + std::to_string(line) + ": " +
                      std::to_string(fields.size()) + " fields, the header has " +
                      std::to_string(header.size());
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        const auto time = parse_time_stamp(fields[0]);
        if (!time) {
            *reason = csv_path + ": " + at(line, 0) + "time stamp '" + fields[0] +
                      "' is not of the form YYYY-MM-DD HH:MM:SS";
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        for (std::size_t c = 1; c < fields.size(); ++c) {
            const std::string_view cell = trim_blanks(fields[c]);
            if (cell.empty()) continue;  // no sample at this instant
            const auto value = parse_value(cell);
            if (!value) {
                *reason = csv_path + ": " + at(line, c) + "value '" + fields[c] +
                          "' is not a finite number";
                exec(d.db, "ROLLBACK", &error);
                return -1;
            }
            sqlite3_bind_text(d.insert, 1, header[c].data(), static_cast<int>(header[c].size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(d.insert, 2, *time);
            sqlite3_bind_double(d.insert, 3, *value);
            if (sqlite3_step(d.insert) != SQLITE_DONE) {
                *reason = std::string("writing the store failed: ") + sqlite3_errmsg(d.db);
                exec(d.db, "ROLLBACK", &error);
                return -1;
            }
            sqlite3_reset(d.insert);
            ++written;
        }
    }
    if (!error.empty()) {
        *reason = csv_path + ": line " + std::to_string(line) + ": " + error;
        exec(d.db, "ROLLBACK", &error);
        return -1;
    }
    if (!exec(d.db, "COMMIT", reason)) return -1;
    return written;
}

}  // namespace mspcfit::service
