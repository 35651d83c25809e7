// Pass one of the fit over the sample matrix: the sums, minima and maxima
// of every column and the first non-finite value; and the rule that decides
// from a column's statistics whether it can be standardised.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fit_passes.h"
#include "mspcfit/model/parallel.h"
#include "vector_units.h"

namespace mspcfit::model {
namespace {

using detail::input_bytes;

// --- pass one: column ranges ---------------------------------------------

// Pass one runs over strips of this many values of whole rows, fixed by the
// shape: a strip stays in the core's own cache between its two sweeps.
constexpr std::size_t kStripValues = std::size_t(1) << 15;
// A strip's rows are added to the running sums in blocks of this many
// columns (one cache line of a row), whose sums stay in registers meanwhile.
constexpr std::size_t kSumCols = 8;
// The running sums are handed from strip to strip in at most this many
// lanes of whole blocks, each lane independently: while one strip adds its
// rows to the later lanes, the next strips add theirs to the earlier ones,
// so that several cores carry the sums at once; more lanes would cost more
// hand-overs than they let run side by side.
constexpr std::size_t kMaxLanes = 16;

std::size_t strip_rows(std::size_t cols) {
    return std::max<std::size_t>(1, kStripValues / std::max<std::size_t>(cols, 1));
}

// Columns per lane of the running sums: whole blocks, at most kMaxLanes lanes.
std::size_t lane_cols(std::size_t cols) {
    const std::size_t blocks = (cols + kSumCols - 1) / kSumCols;
    return (blocks + kMaxLanes - 1) / kMaxLanes * kSumCols;
}

// The minima and maxima of one strip and its first non-finite value.
struct StripScan {
    std::vector<double> min, max, probe;
    bool non_finite = false;
    std::size_t row = 0, column = 0;
};

// Minima, maxima and a probe for non-finite values of `rows` rows of n
// values (row i at x + i n), row after row. v * 0 is zero for every finite v
// and NaN otherwise, so a probe per column shows a non-finite value without
// a branch per element.
MSPCFIT_INLINE_BODY void scan_rows_body(std::size_t n, std::size_t rows, const double* __restrict x,
                                        double* __restrict lo, double* __restrict hi,
                                        double* __restrict probe) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = row[j];
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
            probe[j] += v * 0.0;
        }
    }
}

MSPCFIT_AVX2 void scan_rows_avx2(std::size_t n, std::size_t rows, const double* x, double* lo,
                                 double* hi, double* probe) {
    scan_rows_body(n, rows, x, lo, hi, probe);
}

// The scan of rows [first, first + count): their minima and maxima, and the
// first non-finite value in row order, searched for again in a strip whose
// probe turns. Reading the strip here brings it into the core's cache for
// its sums.
void scan_strip(const MatrixView& x, std::size_t first, std::size_t count, StripScan& scan) {
    const std::size_t n = x.cols;
    double* lo = scan.min.data();
    double* hi = scan.max.data();
    double* probe = scan.probe.data();
    for (std::size_t j = 0; j < n; ++j) {
        lo[j] = std::numeric_limits<double>::infinity();
        hi[j] = -std::numeric_limits<double>::infinity();
        probe[j] = 0;
    }
    if (detail::avx2()) {
        scan_rows_avx2(n, count, x.data + first * n, lo, hi, probe);
    } else {
        scan_rows_body(n, count, x.data + first * n, lo, hi, probe);
    }
    scan.non_finite = false;
    bool clean = true;
    for (std::size_t j = 0; j < n; ++j) clean = clean && probe[j] == 0.0;
    if (clean) return;
    for (std::size_t i = first; i < first + count; ++i) {
        const double* row = x.data + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            if (!std::isfinite(row[j])) {
                scan.non_finite = true;
                scan.row = i;
                scan.column = j;
                return;
            }
        }
    }
}

// Adds `rows` rows (row i at x + i ldx) of W columns to their running
// sums, row after row.
template <std::size_t W>
MSPCFIT_INLINE_BODY void add_rows_body(std::size_t rows, const double* x, std::size_t ldx,
                                       double* sum) {
    double s[W];
    for (std::size_t j = 0; j < W; ++j) s[j] = sum[j];
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * ldx;
        for (std::size_t j = 0; j < W; ++j) s[j] += row[j];
    }
    for (std::size_t j = 0; j < W; ++j) sum[j] = s[j];
}

template <std::size_t W>
void add_rows(std::size_t rows, const double* x, std::size_t ldx, double* sum) {
    add_rows_body<W>(rows, x, ldx, sum);
}

template <std::size_t W>
MSPCFIT_AVX2 void add_rows_avx2(std::size_t rows, const double* x, std::size_t ldx, double* sum) {
    add_rows_body<W>(rows, x, ldx, sum);
}

// Adds rows [first, first + count) of the `width` (1 to kSumCols) columns
// from `first_col` to their running sums.
template <std::size_t... W>
void add_rows_of(std::size_t width, const MatrixView& x, std::size_t first, std::size_t count,
                 std::size_t first_col, double* sum, std::index_sequence<W...>) {
    using Add = void (*)(std::size_t, const double*, std::size_t, double*);
    static constexpr Add plain[] = {&add_rows<W + 1>...};
    static constexpr Add wide[] = {&add_rows_avx2<W + 1>...};
    const Add add = detail::avx2() ? wide[width - 1] : plain[width - 1];
    add(count, x.data + first * x.cols + first_col, x.cols, sum);
}

// How long a strip waits for the strip before it to hand on a lane's sums
// before it leaves its own rows to that lane's driver: the wait of the
// steady state is some microseconds, a longer one means the thread before
// was taken off its core.
constexpr std::chrono::microseconds kHandOverSpin{50};

// The scans that pass one keeps at once: a strip's scan is held until every
// lane has merged it, and a strip whose scan slot is still held waits. At
// most a sixteenth of the input's bytes, and at least 8 per thread, so that
// the other threads can read far ahead of a strip that was held up.
std::size_t scan_slots(std::size_t strips, std::size_t workers, std::size_t input, std::size_t n) {
    const std::size_t per_slot = 3 * std::max<std::size_t>(n, 1) * sizeof(double);
    const std::size_t slots = std::max(8 * workers, input / 16 / per_slot);
    return std::max<std::size_t>(1, std::min(strips, slots));
}

}  // namespace

namespace detail {

// Pass one: sums, minima and maxima per column, and the first non-finite
// value in row order. Every column is summed row after row, as the host's
// column mean does, so the mean is the host's to the last bit whatever the
// thread count: the strips are read in parallel (minima, maxima and the
// non-finite probe), and then each strip's rows, still in its core's cache,
// are added to the running sums of each lane of columns in strip order
// (OrderedLanes): by the strip's own thread when the strip before has just
// handed the lane on, else by the thread that drives the lane, so that no
// thread waits for one that was taken off its core. Minima and maxima are
// merged in strip order too, so that of two equal extremes (0 and -0) the
// first in row order is kept. Scratch: the scans of the strips in flight
// (scan_slots), 3 n values each.
bool column_ranges(const MatrixView& x, unsigned threads, FitResult& result) {
    ComponentFit& fit = result.fit;
    const std::size_t n = x.cols;
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(Eigen::Index(n));
    fit.min = Eigen::VectorXd::Constant(Eigen::Index(n), std::numeric_limits<double>::infinity());
    fit.max = Eigen::VectorXd::Constant(Eigen::Index(n), -std::numeric_limits<double>::infinity());
    const std::size_t rows = strip_rows(n);
    const std::size_t strips = n == 0 ? 0 : (x.rows + rows - 1) / rows;
    // Few threads for a small matrix: each should read at least a slice's worth.
    const std::size_t units =
        std::min(strips, std::max<std::size_t>(1, x.rows * n / detail::kMinSliceValues));
    const std::size_t workers = detail::worker_count(threads, units);
    // Strip s uses scan s % slots, once strip s - slots has been merged by
    // every lane.
    std::vector<StripScan> scans(scan_slots(strips, workers, input_bytes(x), n));
    for (StripScan& scan : scans) {
        scan.min.resize(n);
        scan.max.resize(n);
        scan.probe.resize(n);
    }
    const std::size_t per_lane = lane_cols(n);
    const std::size_t lanes = n == 0 ? 0 : (n + per_lane - 1) / per_lane;
    detail::OrderedLanes sums(lanes, strips);
    // The first strip known to hold a non-finite value: strips after it are
    // not read. Set while scanning, in any order; the strips before the
    // last value it takes are all read and clean.
    std::atomic<std::size_t> failed{strips};
    std::mutex found_mutex;
    std::size_t found_strip = strips, found_row = 0, found_column = 0;
    // Strip s's rows of lane l added to the sums, its extremes merged.
    auto add = [&](std::size_t lane, std::size_t s) {
        const StripScan& scan = scans[s % scans.size()];
        const std::size_t first = s * rows, count = std::min(rows, x.rows - first);
        const std::size_t lane_end = std::min(n, (lane + 1) * per_lane);
        for (std::size_t col = lane * per_lane; col < lane_end; col += kSumCols) {
            const std::size_t width = std::min(kSumCols, lane_end - col);
            add_rows_of(width, x, first, count, col, sum.data() + col,
                        std::make_index_sequence<kSumCols>());
        }
        for (std::size_t j = lane * per_lane; j < lane_end; ++j) {
            const auto e = Eigen::Index(j);
            fit.min[e] = scan.min[j] < fit.min[e] ? scan.min[j] : fit.min[e];
            fit.max[e] = scan.max[j] > fit.max[e] ? scan.max[j] : fit.max[e];
        }
    };
    detail::run_units(strips, workers, [&](std::size_t s) {
        const std::size_t slots = scans.size();
        while (s >= slots && sums.slowest() <= s - slots) {
            for (std::size_t lane = 0; lane < lanes; ++lane) sums.drive(lane, add);
            if (sums.slowest() <= s - slots) std::this_thread::yield();
        }
        StripScan& scan = scans[s % slots];
        const std::size_t first = s * rows, count = std::min(rows, x.rows - first);
        const bool read = s < failed.load(std::memory_order_relaxed);
        if (read) {
            scan_strip(x, first, count, scan);
            if (scan.non_finite) {
                std::lock_guard<std::mutex> lock(found_mutex);
                if (s < found_strip) {
                    found_strip = s;
                    found_row = scan.row;
                    found_column = scan.column;
                }
                std::size_t known = failed.load(std::memory_order_relaxed);
                while (s < known && !failed.compare_exchange_weak(known, s)) {
                }
            }
        }
        if (read && !scan.non_finite) {
            sums.take(s, kHandOverSpin, add);
        } else {
            sums.skip(s, add);  // the fit fails: the sums are not used
        }
    });
    if (found_strip < strips) {
        result.status = FitStatus::non_finite;
        result.row = found_row;
        result.column = found_column;
        return false;
    }
    fit.mean = sum / double(x.rows);
    return true;
}

// Whether a column can be standardised, from its mean, its population
// standard deviation and the sum of its deviations from the mean.
//
// A column is constant when its standard deviation is within the rounding
// that the mean of its m values can carry: var <= m eps var + (m |mean| eps)^2
// (eps the double's machine epsilon). A column of m equal values v has a
// mean off v by at most about m |v| eps / 4 when summed row after row, and
// then a standard deviation of that offset instead of zero; any genuine
// spread that double precision can hold over m values lies above the bound.
// An exactly constant column (var 0) is the bound's first case.
//
// Values so large that their squared deviations overflow (|x| above about
// 1e154) leave an infinite sum of squares or mean: refused as overflow.
FitStatus column_status(double mean, double std_dev, double deviation_sum, double m) {
    if (!std::isfinite(mean) || !std::isfinite(std_dev) || !std::isfinite(deviation_sum)) {
        return FitStatus::overflow;
    }
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double shrink = 1 - m * eps;  // var (1 - m eps) <= (m |mean| eps)^2, without squares
    if (shrink <= 0) return FitStatus::constant_column;
    return std_dev * std::sqrt(shrink) <= m * std::abs(mean) * eps ? FitStatus::constant_column
                                                                   : FitStatus::ok;
}

}  // namespace detail

}  // namespace mspcfit::model
