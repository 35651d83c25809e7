// The sample store of our history data service: raw samples of measurement
// points in one SQLite file, sampled on a regular grid by linear interpolation.
#ifndef MSPCFIT_SERVICE_STORE_H
#define MSPCFIT_SERVICE_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mspcfit/service/deadline.h"

namespace mspcfit::service {

enum class SampleStatus {
    ok,
    unknown_point,     // the store holds no sample of the point
    bad_span,          // end before start, or a period that is not positive
    too_many_samples,  // the grid holds more instants than the cap
    store_error,       // SQLite failed; the reason says how
    past_deadline,     // the request's deadline passed (or the service stops) while reading
    reopening,         // the store's files were replaced; it opens them again soon
};

// Number of grid instants start, start + period, ... up to end (end included
// when it falls on the grid, within a relative tolerance of 1e-9 periods).
// Zero when end < start or period is not positive. A grid beyond
// kMaxGridSize instants is counted as kMaxGridSize + 1.
constexpr std::size_t kMaxGridSize = std::size_t{1} << 53;
std::size_t grid_size(std::int64_t start_ms, std::int64_t end_ms, double period_ms);

// "N" for a count of grid_size, "more than 9007199254740992" for one it could
// not count: the text of a count in a message.
std::string grid_size_text(std::size_t count);

// The grid of one point over one span, interpolated as it is read. It holds
// what it reads from, not the grid: the kept series of the store's cache
// (shared with it), or a cursor over the span in the store file that reads
// the samples in time order as the instants rise, and seeks past those a
// coarse grid steps over. An answer of a million instants thus costs what
// it writes at a time, whatever the store holds.
class Grid {
  public:
    // What the values are read from (services/src/grid_readers.h).
    class Reader;

    Grid();
    Grid(std::unique_ptr<Reader> reader, std::int64_t start_ms, double period_ms,
         std::size_t count);
    Grid(Grid&&) noexcept;
    Grid& operator=(Grid&&) noexcept;
    ~Grid();

    // Instants on the grid.
    std::size_t size() const { return count_; }
    // Instant i: start + i * period, rounded to the millisecond.
    std::int64_t time_at(std::size_t i) const;
    // The value at instant i (linear interpolation, the end values held
    // outside the samples). Calls with rising i cost O(1) amortised; a call
    // with a smaller i than the last starts over. NaN once failed().
    double value_at(std::size_t i);

    // Reading from the file stops when `deadline` passes; failed() then says so.
    void set_deadline(const Deadline& deadline);
    // Whether reading stopped (a store error, the deadline); the values read
    // since are NaN and the answer is not to be sent.
    bool failed() const;
    // Why it failed: store_error or past_deadline; `reason` gets one line.
    SampleStatus failure(std::string* reason) const;

  private:
    std::unique_ptr<Reader> reader_;
    std::int64_t start_ms_ = 0;
    double period_ms_ = 1.0;
    std::size_t count_ = 0;
};

// A stretch of a span without a stored sample of a point: from `from_ms` to
// `to_ms`, each a stored sample's instant (`*_is_sample`) or an end of the span.
struct EmptyStretch {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    bool from_is_sample = false;
    bool to_is_sample = false;
};

// A read-only view of a sample store file. Thread-safe: every call takes a
// connection of its own from a small pool, so concurrent requests never
// share one. Opening checks that the file holds the samples table.
class Store {
  public:
    // Bytes of whole series kept in memory unless told otherwise.
    static constexpr std::size_t kDefaultCacheBytes = 256u << 20;

    // Opens `path` for reading; on failure returns null and sets *reason.
    // Up to `cache_bytes` of the series read are kept for later requests,
    // each at most a quarter of it (0: none; every request reads its span
    // from the file). When the file
    // may be written, it is first opened writable once: that rolls back what
    // an import killed in the old journal mode left, and switches the file to
    // write-ahead logging, so that an import never blocks the readers, who see
    // the last committed samples meanwhile. *note (when given) then says what
    // was rolled back, or stays empty.
    static std::unique_ptr<Store> open(const std::string& path, std::string* reason,
                                       std::size_t cache_bytes = kDefaultCacheBytes,
                                       std::string* note = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Where a line about the store's files goes while it serves (the -wal and
    // -shm files replaced or deleted, and the store reopened). Set it before
    // the first request; by default such a line goes nowhere.
    void set_log(std::function<void(const std::string&)> log);

    // Bytes the series cache is charged for the series it keeps now: 16 a
    // sample and a little for each point. A series is kept only when it
    // takes at most a quarter of `cache_bytes`; a larger one is always read
    // through a cursor.
    std::size_t kept_bytes() const;

    // Bytes of the series that a commit dropped from the cache while answers
    // in flight still read from them: they count against `cache_bytes`
    // beside the kept ones until the last of those answers lets go.
    std::size_t held_bytes() const;

    // ok when the store holds at least one sample of `point` (exact bytes),
    // unknown_point when it holds none; reopening or store_error when it
    // cannot tell now. *reason gets one line unless ok.
    SampleStatus find_point(const std::string& point, std::string* reason) const;

    // All point names, in byte order.
    std::vector<std::string> points() const;

    // The values of `point` at start, start + period, ... up to end, each
    // instant rounded to the millisecond. A value is the linear interpolation
    // between the stored samples just before and just after its instant; the
    // first stored value before the first sample, the last one after the last.
    // The first request for a point reads its whole series and keeps it when
    // it takes at most a quarter of the cache and fits the room the cache has
    // left (a load in flight holds its room
    // while it reads, so the cache never holds more than its bound); any
    // other request reads its span through a cursor in the file, only the
    // samples its instants lie between.
    // At most `max_samples` instants (0: no cap). On failure the vectors are
    // left empty and *reason holds one line naming the bad value.
    SampleStatus sample(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                        double period_ms, std::size_t max_samples,
                        std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                        std::string* reason) const;

    // sample() without writing the grid out: the same checks and reads, and
    // *grid reads the same instants and values as they are asked for.
    SampleStatus grid(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                      double period_ms, std::size_t max_samples, Grid* grid,
                      std::string* reason) const;

    // The raw stored samples of `point` with start <= time <= end, in time order.
    SampleStatus raw(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                     std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                     std::string* reason) const;

    // The instant of the last stored sample of `point` at or before end_ms
    // into *time_ms, or nothing when none is stored by then: how far a
    // point's samples have come in (past it the grid holds the last value).
    SampleStatus last_stored(const std::string& point, std::int64_t end_ms,
                             std::optional<std::int64_t>* time_ms, std::string* reason) const;

    // The stretches of [start_ms, end_ms] in which `point` has no stored
    // sample, longer than `min_gap_ms`, handed to `found` in time order. A
    // stretch runs from a stored sample (or start_ms) to the next one (or
    // end_ms). The search seeks with the index: about two look-ups per
    // `min_gap_ms` of the span and two per stretch, whatever the store
    // holds; it stops with past_deadline once `deadline` passes.
    SampleStatus empty_stretches(const std::string& point, std::int64_t start_ms,
                                 std::int64_t end_ms, std::int64_t min_gap_ms,
                                 const Deadline& deadline,
                                 const std::function<void(const EmptyStretch&)>& found,
                                 std::string* reason) const;

    // The connection pool and the series cache (services/src/store_pool.h,
    // series_cache.h).
    struct Pool;
    struct Cache;

  private:
    Store(std::unique_ptr<Pool> pool, std::unique_ptr<Cache> cache);
    void follow_replaced_files() const;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Cache> cache_;
    std::function<void(const std::string&)> log_;
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_STORE_H
