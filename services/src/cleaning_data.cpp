#include "mspcfit/service/cleaning_data.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_literal.h"
#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/text.h"
#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {
namespace {

// The longest run DCount may ask for; beyond it no grid is long enough anyway.
constexpr std::size_t kMaxDeadCount = 1000000000;

std::string quoted(const std::string& text) { return quote_for_message(text); }

// A required text entry of a descriptor.
bool entry(const TextMapping& mapping, const std::string& key, const std::string& where,
           std::string* value, std::string* reason) {
    const auto found = mapping.find(key);
    if (found == mapping.end()) {
        *reason = where + " has no " + quoted(key);
        return false;
    }
    *value = found->second;
    return true;
}

bool read_items(const std::string& text, CleaningRequest& request, std::string* reason) {
    MappingListResult list = parse_mapping_list(text);
    if (!list.ok) {
        *reason = "ItemsInfo: " + list.reason;
        return false;
    }
    if (list.mappings.empty()) {
        *reason = "ItemsInfo names no point";
        return false;
    }
    for (std::size_t i = 0; i < list.mappings.size(); ++i) {
        const TextMapping& item = list.mappings[i];
        const std::string where = "ItemsInfo entry " + std::to_string(i + 1);
        std::string name;
        if (!entry(item, "ItemName", where, &name, reason)) return false;
        bool clear = false;  // a missing flag leaves the dead zone alone
        const auto flag = item.find("ClearDeadZone");
        if (flag != item.end()) {
            if (flag->second != "true" && flag->second != "false") {
                *reason = where + ": ClearDeadZone is " + quoted(flag->second) +
                          ", expected 'true' or 'false'";
                return false;
            }
            clear = flag->second == "true";
        }
        request.points.push_back(std::move(name));
        request.clear_dead_zone.push_back(clear);
    }
    return true;
}

bool read_stamp(const std::string& text, const std::string& where, std::int64_t* ms,
                std::string* reason) {
    bool skipped = false;
    const auto parsed = read_served_stamp(text, &skipped);
    if (skipped) {
        *reason = where + " is " + quoted(text) + ", no time of " + served_zone()->name() +
                  ": its clocks skip that hour (a daylight-saving change)";
        return false;
    }
    if (!parsed) {
        *reason = where + " is " + quoted(text) + ", expected a time stamp YYYY-MM-DD HH:MM:SS";
        return false;
    }
    *ms = *parsed;
    return true;
}

bool read_spans(const std::string& text, CleaningRequest& request, std::string* reason) {
    MappingListResult list = parse_mapping_list(text);
    if (!list.ok) {
        *reason = "SamplingTimePeriods: " + list.reason;
        return false;
    }
    if (list.mappings.empty()) {
        *reason = "SamplingTimePeriods names no span";
        return false;
    }
    for (std::size_t i = 0; i < list.mappings.size(); ++i) {
        const std::string where = "SamplingTimePeriods entry " + std::to_string(i + 1);
        std::string start;
        std::string end;
        CleaningSpan span;
        if (!entry(list.mappings[i], "StartingTime", where, &start, reason) ||
            !entry(list.mappings[i], "TerminalTime", where, &end, reason) ||
            !read_stamp(start, where + ": StartingTime", &span.start_ms, reason) ||
            !read_stamp(end, where + ": TerminalTime", &span.end_ms, reason)) {
            return false;
        }
        if (span.end_ms < span.start_ms) {
            *reason = where + ": TerminalTime " + quoted(end) + " is before StartingTime " +
                      quoted(start);
            return false;
        }
        request.spans.push_back(span);
    }
    return true;
}

bool read_dead_count(const std::string& text, CleaningRequest& request, std::string* reason) {
    std::size_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last || value < 1 || value > kMaxDeadCount) {
        *reason = "DCount is " + quoted(text) + ", expected a whole number from 1 to " +
                  std::to_string(kMaxDeadCount);
        return false;
    }
    request.dead_count = value;
    return true;
}

void append_number(std::string& out, std::size_t n) { out += std::to_string(n); }

}  // namespace

CleaningRead read_cleaning_query(const CleaningQuery& query) {
    CleaningRead read;
    CleaningRequest& request = read.request;
    if (!read_items(query.items_info, request, &read.reason) ||
        !read_spans(query.sampling_time_periods, request, &read.reason)) {
        return read;
    }
    const auto period = parse_period(query.sampling_period);
    if (!period) {
        read.reason = "SamplingPeriod is " + quoted(query.sampling_period) +
                      ", expected a positive number of milliseconds";
        return read;
    }
    request.period_ms = *period;
    if (!read_dead_count(query.dead_count, request, &read.reason)) return read;
    Constraint::Compiled compiled = Constraint::compile(query.constraint, request.points);
    if (!compiled.ok) {
        read.reason = "Constraint: " + compiled.reason;
        return read;
    }
    request.constraint = std::move(compiled.constraint);
    read.status = 200;
    return read;
}

void mark_stuck_runs(const std::vector<double>& values, const std::vector<std::size_t>& span_ends,
                     std::size_t dead_count, std::vector<char>& drop) {
    std::size_t span_begin = 0;
    for (const std::size_t span_end : span_ends) {
        std::size_t run_begin = span_begin;
        for (std::size_t i = span_begin; i <= span_end; ++i) {
            // A run ends at the span's end or at the first changed value (NaN never repeats).
            if (i < span_end && i > run_begin && values[i] == values[i - 1]) continue;
            if (i > run_begin && i - run_begin >= dead_count) {
                for (std::size_t k = run_begin; k < i; ++k) drop[k] = 1;
            }
            run_begin = i;
        }
        span_begin = span_end;
    }
}

namespace {

CleaningResult refusal(int status, std::string reason) {
    CleaningResult result;
    result.status = status;
    result.reason = std::move(reason);
    return result;
}

CleaningResult past_deadline(const Deadline& deadline) {
    return refusal(503, past_deadline_reason(deadline));
}

// a * b, or SIZE_MAX when it does not fit.
std::size_t product(std::size_t a, std::size_t b) {
    if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
    return a * b;
}

// Instants between two looks at the deadline.
constexpr std::size_t kRowsPerLook = 4096;

}  // namespace

CleaningResult clean(const Store& store, const CleaningRequest& request, std::size_t max_samples,
                     const CleaningBounds& bounds, const Deadline& deadline) {
    CleaningResult result;
    std::vector<std::size_t> span_ends;
    std::size_t rows = 0;
    for (const CleaningSpan& span : request.spans) {
        rows += grid_size(span.start_ms, span.end_ms, request.period_ms);
        if (max_samples != 0 && rows > max_samples) {
            result.status = 400;
            result.reason = "the spans hold more than " + std::to_string(max_samples) +
                            " sampling instants together; ask for fewer or a longer period";
            return result;
        }
        span_ends.push_back(rows);
    }
    const std::size_t entries = request.points.size();
    const std::size_t values = product(rows, entries);
    if (bounds.max_values != 0 && values > bounds.max_values) {
        return refusal(
            400, "the request asks for " + std::to_string(rows) + " instants x " +
                     std::to_string(entries) + " ItemsInfo entries = " + std::to_string(values) +
                     " values, more than the cap of " + std::to_string(bounds.max_values) +
                     " (--max-values); ask for fewer points or instants");
    }
    const std::size_t program = request.constraint.size();
    const std::size_t work = product(program, rows);
    if (bounds.max_constraint_work != 0 && work > bounds.max_constraint_work) {
        return refusal(400, "the constraint of " + std::to_string(program) + " steps over " +
                                std::to_string(rows) + " instants is " + std::to_string(work) +
                                " steps of work, more than the cap of " +
                                std::to_string(bounds.max_constraint_work) +
                                " (--max-constraint-work); shorten it or ask for fewer instants");
    }
    for (const std::string& point : request.points) {
        std::string reason;
        const SampleStatus found = store.find_point(point, &reason);
        if (found == SampleStatus::unknown_point) {
            result.status = 404;
            result.reason = "unknown point " + quoted(point);
            return result;
        }
        if (found != SampleStatus::ok) return refusal(http_status(found), reason);
    }

    // Sample every point over every span exactly as the history endpoint does.
    std::vector<std::vector<double>> columns(request.points.size());
    Grid grid;
    for (std::size_t j = 0; j < request.points.size(); ++j) {
        columns[j].reserve(rows);
        for (const CleaningSpan& span : request.spans) {
            if (deadline.passed()) return past_deadline(deadline);
            std::string reason;
            const SampleStatus status = store.grid(request.points[j], span.start_ms, span.end_ms,
                                                   request.period_ms, max_samples, &grid, &reason);
            if (status != SampleStatus::ok) {
                result.status = http_status(status);
                result.reason = reason;
                return result;
            }
            grid.set_deadline(deadline);
            for (std::size_t i = 0; i < grid.size(); ++i) columns[j].push_back(grid.value_at(i));
            const SampleStatus read = grid.failure(&reason);
            if (read == SampleStatus::past_deadline) return past_deadline(deadline);
            if (read != SampleStatus::ok) return refusal(500, reason);
        }
        if (columns[j].size() != rows) {  // the grid of every point is the same
            result.status = 500;
            result.reason = "point " + quoted(request.points[j]) + " gave " +
                            std::to_string(columns[j].size()) + " instants, expected " +
                            std::to_string(rows);
            return result;
        }
    }
    grid = Grid();

    std::vector<char> drop(rows, 0);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (request.clear_dead_zone[j]) {
            mark_stuck_runs(columns[j], span_ends, request.dead_count, drop);
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (r % kRowsPerLook == 0 && deadline.passed()) return past_deadline(deadline);
        if (!drop[r] && !request.constraint.holds(columns, r)) drop[r] = 1;
    }

    // The kept values move to the front of each column, which becomes the series.
    result.before = rows;
    result.series.resize(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        std::vector<double>& column = columns[j];
        std::size_t kept = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (!drop[r]) column[kept++] = column[r];
        }
        column.resize(kept);
        column.shrink_to_fit();
        result.series[j] = std::move(column);
    }
    for (const char d : drop) result.after += d ? 0 : 1;
    return result;
}

bool CleaningAnswerWriter::next_piece(std::string* piece, std::size_t piece_bytes) {
    piece->clear();
    if (!started_) {
        *piece += "{\"ClearData\": [";
        started_ = true;
    }
    const auto& series = result_->series;
    char text[kMaxValueChars];
    while (series_ < series.size() && piece->size() < piece_bytes) {
        const std::vector<double>& values = series[series_];
        if (!opened_) {
            *piece += series_ ? ", [" : "[";
            opened_ = true;
        }
        for (; value_ < values.size() && piece->size() < piece_bytes; ++value_) {
            if (value_) *piece += ", ";
            piece->append(text, write_value(text, values[value_]));
        }
        if (value_ < values.size()) return false;
        *piece += ']';
        ++series_;
        value_ = 0;
        opened_ = false;
    }
    if (series_ < series.size()) return false;
    *piece += "], \"BeforeCleanSamNum\": ";
    append_number(*piece, result_->before);
    *piece += ", \"AfterCleanSamNum\": ";
    append_number(*piece, result_->after);
    *piece += '}';
    return true;
}

std::string cleaning_answer_json(const CleaningResult& result) {
    // An aliasing pointer that owns nothing: `result` outlives the writer.
    CleaningAnswerWriter writer(
        std::shared_ptr<const CleaningResult>(std::shared_ptr<const CleaningResult>(), &result));
    std::string out, piece;
    bool done = false;
    while (!done) {
        done = writer.next_piece(&piece, std::size_t{1} << 20);
        out += piece;
    }
    return out;
}

}  // namespace mspcfit::service
