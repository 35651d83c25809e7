// What a grid reads its values from: a kept series in memory, or a cursor
// over the store file (private to services/src).
#ifndef MSPCFIT_SERVICE_SRC_GRID_READERS_H
#define MSPCFIT_SERVICE_SRC_GRID_READERS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mspcfit/service/deadline.h"
#include "mspcfit/service/store.h"
#include "store_pool.h"
#include "store_sqlite.h"

namespace mspcfit::service {

// Samples of one point in time order, as two parallel arrays.
struct SeriesView {
    const std::int64_t* xs;
    const double* ys;
    std::size_t size;  // at least 1
};

// y at x on the line through (x0, y0) and (x1, y1), x0 < x < x1.
inline double between(std::int64_t x0, double y0, std::int64_t x1, double y1, std::int64_t x) {
    const double slope = (y1 - y0) / static_cast<double>(x1 - x0);
    return slope * static_cast<double>(x - x0) + y0;
}

// Linear interpolation of the samples at x, as numpy.interp computes it,
// holding the end values outside. `j` is the index of the last sample at or
// before the previous x; the xs of one call sequence rise.
inline double interpolate(const SeriesView& s, std::int64_t x, std::size_t* j) {
    while (*j + 1 < s.size && s.xs[*j + 1] <= x) ++*j;
    if (x <= s.xs[0]) return s.ys[0];
    if (*j + 1 >= s.size) return s.ys[s.size - 1];
    const std::size_t i = *j;
    if (s.xs[i] == x) return s.ys[i];
    return between(s.xs[i], s.ys[i], s.xs[i + 1], s.ys[i + 1], x);
}

// The part of a whole series that a span reads (kBoundsSql): the samples in
// [start, end] and the neighbour just before start and just after end.
inline SeriesView span_of(const std::vector<std::int64_t>& xs, const std::vector<double>& ys,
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

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_SRC_GRID_READERS_H
