// The import command and route: a CSV of stored instants into the sample store.
#include "mspcfit/service/import.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace detail {
bool use_write_ahead_log(sqlite3* db, std::string* reason);
bool create_schema(sqlite3* db, std::string* reason);
}  // namespace detail

namespace {

// One record of a CSV file: its fields one after another in one text, and
// where each ends, so that a header of a million names takes its own bytes
// and four more a name, not a string object each.
struct Record {
    std::string text;
    std::vector<std::uint32_t> ends;  // field i is text[ends[i-1], ends[i])

    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
    void clear() {
        text.clear();
        ends.clear();
    }
    void end_field() { ends.push_back(static_cast<std::uint32_t>(text.size())); }
};

// Splits a CSV file into records of fields (RFC 4180: fields may be quoted,
// a doubled quote inside stands for one; CR LF and LF end a record), reading
// the file in pieces: memory is one piece and one record, never the file.
class CsvReader {
  public:
    explicit CsvReader(std::istream& in) : in_(in), buffer_(kPieceBytes) {
        if (fill() && end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0)
            pos_ = 3;  // a UTF-8 byte order mark
    }

    // Next record into *fields; false at the end of the file, on a broken
    // quote or a read error (then *error is set). *line is the record's
    // first line.
    bool next(Record* fields, long* line, std::string* error) {
        fields->clear();
        int c = get();
        if (c < 0) return false;
        *line = line_;
        std::string& field = fields->text;
        bool quoted = false;
        std::size_t field_start = 0;
        std::size_t bytes = 0;
        for (;; c = get()) {
            if (++bytes > kMaxRecordBytes) {
                *error = "a record longer than " + std::to_string(kMaxRecordBytes) + " bytes";
                return false;
            }
            if (c < 0) {
                if (in_.bad()) {
                    *error = "the file cannot be read";
                    return false;
                }
                if (quoted) {
                    *error = "a quoted field is not closed";
                    return false;
                }
                fields->end_field();
                return true;
            }
            if (quoted) {
                if (c == '"') {
                    if (peek() == '"') {
                        field += '"';
                        get();
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++line_;
                    field += static_cast<char>(c);
                }
            } else if (c == '"' && field.size() == field_start) {
                quoted = true;
            } else if (c == ',') {
                fields->end_field();
                field_start = field.size();
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && peek() == '\n') get();
                ++line_;
                fields->end_field();
                return true;
            } else {
                field += static_cast<char>(c);
            }
        }
    }

  private:
    static constexpr std::size_t kPieceBytes = 1 << 16;
    // A header of some hundred thousand point names fits; a file without line
    // ends is not read into memory whole.
    static constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

    bool fill() {
        pos_ = 0;
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        end_ = static_cast<std::size_t>(in_.gcount());
        return end_ != 0;
    }
    int get() {
        if (pos_ >= end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }
    int peek() {
        if (pos_ >= end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_]);
    }

    std::istream& in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    long line_ = 1;
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `text` without the underscores that the host's float() takes between two
// digits ("1_000", "1_0.2_5", "1e1_0"); nothing when one stands elsewhere.
std::optional<std::string> without_digit_underscores(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            out += text[i];
            continue;
        }
        if (i == 0 || i + 1 == text.size() || !digit(text[i - 1]) || !digit(text[i + 1]))
            return std::nullopt;
    }
    return out;
}

// A finite number as the host's float() reads it (an underflow is 0.0).
std::optional<double> parse_value(std::string_view text) {
    const auto plain = without_digit_underscores(text);
    if (!plain) return std::nullopt;
    const auto value = parse_decimal(*plain);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// The first column (from 1) whose point name an earlier column has too, or
// header.size() when none: the names sorted by index, not copied.
std::size_t first_repeated_name(const Record& header) {
    std::vector<std::uint32_t> order;
    order.reserve(header.size());
    for (std::size_t c = 1; c < header.size(); ++c) order.push_back(static_cast<std::uint32_t>(c));
    std::stable_sort(order.begin(), order.end(),
                     [&header](std::uint32_t a, std::uint32_t b) { return header[a] < header[b]; });
    std::size_t first = header.size();
    for (std::size_t i = 1; i < order.size(); ++i) {
        // The first of equal names in column order is not repeated; the next one is.
        if (header[order[i]] == header[order[i - 1]] &&
            (i < 2 || header[order[i - 2]] != header[order[i]]))
            first = std::min<std::size_t>(first, order[i]);
    }
    return first;
}

std::string at(long line, std::size_t column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column + 1) + ": ";
}

// Whether a cell says "no sample" as the host's float() writes a missing
// value: "nan" in any case, with a sign or without.
bool is_nan_text(std::string_view cell) {
    if (!cell.empty() && (cell.front() == '+' || cell.front() == '-')) cell.remove_prefix(1);
    if (cell.size() != 3) return false;
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return lower(cell[0]) == 'n' && lower(cell[1]) == 'a' && lower(cell[2]) == 'n';
}

struct Database {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* stored = nullptr;
    ~Database() {
        sqlite3_finalize(insert);
        sqlite3_finalize(stored);
        sqlite3_close(db);
    }
};

bool exec(sqlite3* db, const char* sql, std::string* reason) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *reason = std::string(sql) + ": " + sqlite3_errmsg(db);
    return false;
}

// Whether the store holds a sample of `name` at `time` already; -1 on failure.
int holds_sample(sqlite3* db, sqlite3_stmt* stored, std::string_view name, std::int64_t time,
                 std::string* reason) {
    sqlite3_bind_text(stored, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stored, 2, time);
    const int rc = sqlite3_step(stored);
    sqlite3_reset(stored);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    *reason = std::string("reading the store failed: ") + sqlite3_errmsg(db);
    return -1;
}

}  // namespace

long long import_csv(const std::string& store_path, const std::string& csv_path,
                     std::string* reason, ImportCounts* counts, const TimeZone* zone) {
    std::ifstream in(csv_path, std::ios::binary);
    if (!in) {
        if (counts) *counts = ImportCounts{};
        *reason = "cannot read " + csv_path;
        return -1;
    }
    return import_stream(store_path, in, csv_path, reason, counts, zone);
}

long long import_stream(const std::string& store_path, std::istream& in, const std::string& source,
                        std::string* reason, ImportCounts* counts, const TimeZone* zone,
                        const ImportBounds& bounds) {
    ImportCounts uncounted;
    ImportCounts& count = counts ? *counts : uncounted;
    count = ImportCounts{};
    CsvReader csv(in);

    Record header;
    long line = 0;
    std::string error;
    if (!csv.next(&header, &line, &error) || header.empty() || header[0] != "time") {
        *reason = source + ": the header must start with the column \"time\"" +
                  (error.empty() ? "" : " (" + error + ")");
        return -1;
    }
    const std::size_t repeated = first_repeated_name(header);
    for (std::size_t c = 1; c < header.size(); ++c) {
        const std::string name(header[c]);
        // Requests name points in UTF-8; a name in another encoding could
        // never be asked for.
        if (first_invalid_utf8(name) != name.size()) {
            *reason = source + ": " + at(line, c) + "point name " + quote_for_message(name) +
                      " is not valid UTF-8";
            return -1;
        }
        if (bounds.max_name_bytes != 0 && name.size() > bounds.max_name_bytes) {
            *reason = source + ": " + at(line, c) + "point name of " + std::to_string(name.size()) +
                      " bytes is longer than the bound of " +
                      std::to_string(bounds.max_name_bytes) + " bytes";
            return -1;
        }
        if (name.empty() || c == repeated) {
            *reason =
                source + ": " + at(line, c) + "point name '" + name + "' is empty or repeated";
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
    if (!detail::use_write_ahead_log(d.db, reason) || !detail::create_schema(d.db, reason))
        return -1;
    if (sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO samples VALUES (?1, ?2, ?3)", -1,
                           &d.insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db, "SELECT 1 FROM samples WHERE point = ?1 AND time_ms = ?2", -1,
                           &d.stored, nullptr) != SQLITE_OK) {
        *reason = std::string("cannot prepare the insert: ") + sqlite3_errmsg(d.db);
        return -1;
    }
    // One transaction: all rows or none, and fast.
    if (!exec(d.db, "BEGIN IMMEDIATE", reason)) return -1;

    long long written = 0;
    Record fields;
    std::optional<LocalStampReader> local;
    if (zone) local.emplace(*zone);
    std::unordered_set<std::int64_t> seen_times;  // with refuse_repeated_stamps only
    while (csv.next(&fields, &line, &error)) {
        if (fields.size() == 1 && trim_blanks(fields[0]).empty()) continue;  // a blank line
        if (fields.size() != header.size()) {
            *reason = source + ": line " + std::to_string(line) + ": " +
                      std::to_string(fields.size()) + " fields, the header has " +
                      std::to_string(header.size());
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        ++count.rows;
        if (bounds.max_rows != 0 && static_cast<std::size_t>(count.rows) > bounds.max_rows) {
            *reason = source + ": line " + std::to_string(line) + ": more than " +
                      std::to_string(bounds.max_rows) + " rows";
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        auto time = parse_time_stamp(fields[0]);
        if (!time) {
            *reason = source + ": " + at(line, 0) + "time stamp '" + std::string(fields[0]) +
                      "' is not of the form YYYY-MM-DD HH:MM:SS";
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        if (local) {
            time = local->read(*time);
            if (!time) {
                *reason = source + ": " + at(line, 0) + "time stamp '" + std::string(fields[0]) +
                          "' is no time of " + zone->name() +
                          ": its clocks skip that hour (a daylight-saving change)";
                exec(d.db, "ROLLBACK", &error);
                return -1;
            }
        }
        if (bounds.refuse_repeated_stamps && !seen_times.insert(*time).second) {
            *reason = source + ": " + at(line, 0) + "time stamp '" + std::string(fields[0]) +
                      "' names an instant of an earlier row";
            exec(d.db, "ROLLBACK", &error);
            return -1;
        }
        for (std::size_t c = 1; c < fields.size(); ++c) {
            const std::string_view cell = trim_blanks(fields[c]);
            if (cell.empty() || is_nan_text(cell)) {  // no sample at this instant
                ++count.missing;
                continue;
            }
            const auto value = parse_value(cell);
            if (!value) {
                *reason = source + ": " + at(line, c) + "value '" + std::string(fields[c]) +
                          "' is not a finite number";
                exec(d.db, "ROLLBACK", &error);
                return -1;
            }
            const std::string_view name = header[c];
            const int held = holds_sample(d.db, d.stored, name, *time, reason);
            if (held < 0) {
                exec(d.db, "ROLLBACK", &error);
                return -1;
            }
            count.replaced += held;
            sqlite3_bind_text(d.insert, 1, name.data(), static_cast<int>(name.size()),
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
            ++count.samples;
        }
    }
    if (!error.empty()) {
        *reason = source + ": line " + std::to_string(line) + ": " + error;
        exec(d.db, "ROLLBACK", &error);
        return -1;
    }
    if (!exec(d.db, "COMMIT", reason)) return -1;
    return written;
}

}  // namespace mspcfit::service
