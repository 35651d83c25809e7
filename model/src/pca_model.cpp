// The fit and the model: column statistics, the covariance of the
// standardised data, its eigen-decomposition, the residual statistics and
// the control limits. Every pass over the m x n sample matrix is blocked so
// the scratch is O(block x n), never O(m x n).
#include "mspcfit/model/pca_model.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "lapack.h"
#include "mspcfit/model/parallel.h"
#include "mspcfit/model/quantiles.h"
#include "residual_kernel.h"
#include "vector_units.h"

namespace mspcfit::model {
namespace {

using detail::RowRange;
using detail::Slices;

// Rows per block of the blocked passes: about 256 KB of values, so that a
// block and the products made from it stay in the core's own caches, and at
// least 256 rows so that the matrix kernels run at speed.
std::size_t block_rows(std::size_t cols) {
    return std::clamp<std::size_t>((std::size_t(1) << 15) / std::max<std::size_t>(cols, 1), 256,
                                   4096);
}

// Rows per block of the residual pass: about 256 KB of values as well, but
// down to 64 rows for a wide matrix, since every thread holds such a block
// of standardised values while the pass runs.
std::size_t residual_block_rows(std::size_t cols) {
    return std::clamp<std::size_t>((std::size_t(1) << 15) / std::max<std::size_t>(cols, 1), 64,
                                   4096);
}

std::size_t input_bytes(const MatrixView& x) { return x.rows * x.cols * sizeof(double); }

// Band factors of the residual limits (fixed constants, 2.58 and not 2.576).
constexpr double kBand95 = 1.96;
constexpr double kBand99 = 2.58;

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

// --- pass two: the centred cross-product ---------------------------------

// The centred cross-product C (lower triangle) and the sums of the
// deviations from the column means, sum_i (x_ij - mean_j): the means are
// rounded, so the deviations do not sum to zero exactly.
struct CentredCross {
    Eigen::MatrixXd cross;
    Eigen::VectorXd sums;
};

// Copies rows [first, first + count) of `x` minus `mean` into the columns of
// `block` (n x count): row i of the matrix becomes column i - first.
void load_centred_columns(const MatrixView& x, std::size_t first, std::size_t count,
                          const Eigen::VectorXd& mean, Eigen::MatrixXd& block) {
    const auto n = Eigen::Index(x.cols);
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Map<const Eigen::VectorXd> row(x.data + (first + i) * x.cols, n);
        block.col(Eigen::Index(i)) = row - mean;
    }
}

// The products of the wide passes go to the BLAS (vector kernels for the
// machine's own units, chosen by OpenBLAS at run time: AVX2 and FMA where
// the CPU has them) from this many columns on, when the build has it. Each
// call runs on the calling thread over a piece fixed by the shape, so the
// sums are the same for every thread count.
constexpr std::size_t kBlasCols = 16;

bool use_blas(std::size_t cols) {
    return cols >= kBlasCols && cols <= std::size_t(std::numeric_limits<int>::max()) &&
           detail::lapack_available();
}

// From this many columns on, the cross-product is cut into tiles of the
// output instead of slices of the rows: an n x n partial per slice would
// then cost megabytes each, and bounding them would leave cores idle.
constexpr std::size_t kWideCols = 512;
// Columns per tile side: a tile's blocks and its part of C stay in the core's
// own caches, and a wide matrix has dozens of tiles to share out.
constexpr std::size_t kTileCols = 128;
// Rows per block of the tiled product.
constexpr std::size_t kTileRows = 256;

// Copies columns [first_col, first_col + width) of rows [first_row,
// first_row + count) minus their means into the columns of `block`.
void load_centred_tile(const MatrixView& x, std::size_t first_row, std::size_t count,
                       std::size_t first_col, std::size_t width, const Eigen::VectorXd& mean,
                       Eigen::MatrixXd& block) {
    const auto w = Eigen::Index(width);
    const auto means = mean.segment(Eigen::Index(first_col), w);
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Map<const Eigen::VectorXd> part(x.data + (first_row + i) * x.cols + first_col,
                                                     w);
        block.col(Eigen::Index(i)).head(w) = part - means;
    }
}

// The lower triangle of C for a wide matrix without the BLAS, tile by tile:
// tile (a, b), a >= b,
// is the product of column groups a and b summed over every row in blocks of
// kTileRows, by one thread straight into C. The tiles depend on n alone and
// no two share an element, so no partial is kept and the sums do not depend
// on the thread count. Reads the input n / kTileCols times; scratch is two
// blocks of kTileCols x kTileRows per thread.
CentredCross centred_cross_by_tiles(const MatrixView& x, const Eigen::VectorXd& mean,
                                    unsigned threads) {
    const auto n = Eigen::Index(x.cols);
    CentredCross result;
    result.cross = Eigen::MatrixXd::Zero(n, n);
    result.sums = Eigen::VectorXd::Zero(n);
    Eigen::MatrixXd& cross = result.cross;
    const std::size_t tiles = (x.cols + kTileCols - 1) / kTileCols;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < tiles; ++a)
        for (std::size_t b = 0; b <= a; ++b) pairs.emplace_back(a, b);
    detail::run_units(
        pairs.size(), detail::worker_count(threads, pairs.size()), [&](std::size_t u) {
            const auto [a, b] = pairs[u];
            const std::size_t a0 = a * kTileCols, b0 = b * kTileCols;
            const std::size_t wa = std::min(kTileCols, x.cols - a0);
            const std::size_t wb = std::min(kTileCols, x.cols - b0);
            const auto rows = static_cast<Eigen::Index>(kTileRows);
            Eigen::MatrixXd left(static_cast<Eigen::Index>(wa), rows);
            Eigen::MatrixXd right(static_cast<Eigen::Index>(wb), rows);
            auto tile =
                cross.block(Eigen::Index(a0), Eigen::Index(b0), Eigen::Index(wa), Eigen::Index(wb));
            for (std::size_t first = 0; first < x.rows; first += kTileRows) {
                const std::size_t count = std::min(kTileRows, x.rows - first);
                const auto c = Eigen::Index(count);
                load_centred_tile(x, first, count, a0, wa, mean, left);
                if (a == b) {
                    tile.selfadjointView<Eigen::Lower>().rankUpdate(left.leftCols(c));
                    result.sums.segment(Eigen::Index(a0), Eigen::Index(wa)) +=
                        left.leftCols(c).rowwise().sum();
                } else {
                    load_centred_tile(x, first, count, b0, wb, mean, right);
                    tile.noalias() += left.leftCols(c) * right.leftCols(c).transpose();
                }
            }
        });
    return result;
}

// Values per chunk of centred rows of the BLAS path (8 MB): a chunk, and the
// next one being centred, stay in the processor's shared cache while every
// block of C reads them, whereas from memory those reads (about 2 n / side
// per value) would bound the products. Measured on one core at 1,000
// columns: 256 to 512 rows a chunk 0.55 s, 2,000 rows 0.70 s, 4,000 rows
// 0.68 s; without the barriers between chunks, small chunks cost nothing.
constexpr std::size_t kChunkValues = std::size_t(1) << 20;

// The side of the square blocks of C that the BLAS path shares out, from the
// order alone: the largest of 256, 192 and 128 columns that still cuts C into
// at least 8 block columns (36 blocks, two or more for each of 15 or 16
// threads: a block takes the chunks one after the other, so the blocks bound
// the threads at work), else 96. Larger blocks run faster on one core (at
// 1,000 columns 0.53 s with 128 against 0.56 s with 96) and read each chunk
// fewer times.
std::size_t block_side(std::size_t cols) {
    constexpr std::size_t kSides[] = {256, 192, 128};
    for (const std::size_t side : kSides) {
        if ((cols + side - 1) / side >= 8) return side;
    }
    return 96;
}

// The blocks (a, b), a >= b, of the lower triangle of an n x n matrix cut
// into blocks of `side`: the blocks off the diagonal first, then the
// diagonal ones, which hold half the work, so that the short units end a
// chunk.
std::vector<std::pair<std::size_t, std::size_t>> lower_blocks(std::size_t cols, std::size_t side) {
    const std::size_t t = (cols + side - 1) / side;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    blocks.reserve(t * (t + 1) / 2);
    for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = 0; b < a; ++b) blocks.emplace_back(a, b);
    for (std::size_t a = 0; a < t; ++a) blocks.emplace_back(a, a);
    return blocks;
}

// The rows per chunk of the BLAS path: about kChunkValues values and at
// most a quarter of the input, but kTileRows rows at least and never more
// than the matrix has. Two chunks are held at a time.
std::size_t chunk_rows_for(std::size_t rows, std::size_t cols) {
    const std::size_t values = std::min(kChunkValues, rows * cols / 4);
    return std::min(rows, std::max(kTileRows, values / cols));
}

// One unit of the BLAS path's schedule: centre rows [u kTileRows, (u + 1)
// kTileRows) of a chunk, or add a chunk's products into block u of C.
struct CrossUnit {
    bool centre = false;
    std::size_t chunk = 0, index = 0;
};

// The hand-out order of the units: the centring of chunk 0; then for each
// chunk k the first half of its blocks, the centring of chunk k + 1 (into
// the buffer of chunk k - 1, whose products are then done or nearly so) and
// the second half of its blocks. Every unit waits only for units handed out
// before it, so the schedule cannot stall, and the centring of the next
// chunk overlaps the products of the current one.
std::vector<CrossUnit> cross_schedule(std::size_t chunks, std::size_t centre_units,
                                      std::size_t blocks) {
    std::vector<CrossUnit> units;
    units.reserve(chunks * (centre_units + blocks));
    auto centre = [&](std::size_t k) {
        for (std::size_t u = 0; u < centre_units; ++u) units.push_back({true, k, u});
    };
    centre(0);
    const std::size_t half = blocks / 2;
    for (std::size_t k = 0; k < chunks; ++k) {
        for (std::size_t b = 0; b < half; ++b) units.push_back({false, k, b});
        if (k + 1 < chunks) centre(k + 1);
        for (std::size_t b = half; b < blocks; ++b) units.push_back({false, k, b});
    }
    return units;
}

// Waits until `counter` reaches `target`, giving the processor away: the
// units waited for run on other threads and end soon.
void wait_for(const std::atomic<std::size_t>& counter, std::size_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The lower triangle of C for a wide matrix with the BLAS: the rows are
// taken in chunks, each centred once into one of two buffers in pieces of
// kTileRows rows; its products are added block by block (one dgemm or dsyrk
// per block, by one thread, straight into C) while the next chunk is centred
// into the other buffer. A block takes chunk k only after chunk k - 1, so
// every element of C receives its chunks in row order; chunks and blocks
// depend on the shape alone, and the sums do not depend on the thread count.
// Reads the input once; scratch is two chunks.
CentredCross centred_cross_by_chunks(const MatrixView& x, const Eigen::VectorXd& mean,
                                     unsigned threads) {
    const auto n = Eigen::Index(x.cols);
    CentredCross result;
    result.cross = Eigen::MatrixXd::Zero(n, n);
    result.sums = Eigen::VectorXd::Zero(n);
    const std::size_t side = block_side(x.cols);
    const auto blocks = lower_blocks(x.cols, side);
    const std::size_t chunk_rows = chunk_rows_for(x.rows, x.cols);
    const std::size_t chunks = (x.rows + chunk_rows - 1) / chunk_rows;
    const std::size_t centre_units = (chunk_rows + kTileRows - 1) / kTileRows;
    const std::vector<CrossUnit> schedule = cross_schedule(chunks, centre_units, blocks.size());
    // Chunk k's row i is column i of buffer k % 2: the BLAS reads it as is.
    Eigen::MatrixXd buffers[2];
    buffers[0].resize(n, Eigen::Index(chunk_rows));
    if (chunks > 1) buffers[1].resize(n, Eigen::Index(chunk_rows));
    // Units done: centring units per chunk, blocks per chunk, chunks per block.
    std::unique_ptr<std::atomic<std::size_t>[]> centred(new std::atomic<std::size_t>[chunks]);
    std::unique_ptr<std::atomic<std::size_t>[]> multiplied(new std::atomic<std::size_t>[chunks]);
    std::unique_ptr<std::atomic<std::size_t>[]> taken(new std::atomic<std::size_t>[blocks.size()]);
    for (std::size_t k = 0; k < chunks; ++k) {
        centred[k].store(0, std::memory_order_relaxed);
        multiplied[k].store(0, std::memory_order_relaxed);
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) taken[b].store(0, std::memory_order_relaxed);
    auto rows_of = [&](std::size_t k) { return std::min(chunk_rows, x.rows - k * chunk_rows); };

    auto centre = [&](std::size_t k, std::size_t u) {
        if (k >= 2) wait_for(multiplied[k - 2], blocks.size());  // the buffer is free
        Eigen::MatrixXd& chunk = buffers[k % 2];
        const std::size_t first = k * chunk_rows, count = rows_of(k);
        const std::size_t end = std::min(count, (u + 1) * kTileRows);
        for (std::size_t i = u * kTileRows; i < end; ++i) {
            const Eigen::Map<const Eigen::VectorXd> row(x.data + (first + i) * x.cols, n);
            chunk.col(Eigen::Index(i)) = row - mean;
        }
        centred[k].fetch_add(1, std::memory_order_release);
    };
    auto multiply = [&](std::size_t k, std::size_t u) {
        wait_for(centred[k], centre_units);
        wait_for(taken[u], k);
        const Eigen::MatrixXd& chunk = buffers[k % 2];
        const auto c = Eigen::Index(rows_of(k));
        const auto [a, b] = blocks[u];
        const auto a0 = Eigen::Index(a * side), b0 = Eigen::Index(b * side);
        const auto wa = std::min(Eigen::Index(side), n - a0);
        const auto wb = std::min(Eigen::Index(side), n - b0);
        double* block = &result.cross(a0, b0);
        if (a == b) {
            detail::syrk_lower_add(wa, c, chunk.data() + a0, n, block, n);
            result.sums.segment(a0, wa) += chunk.block(a0, 0, wa, c).rowwise().sum();
        } else {
            detail::gemm_nt_add(wa, wb, c, chunk.data() + a0, n, chunk.data() + b0, n, block, n);
        }
        taken[u].store(k + 1, std::memory_order_release);
        multiplied[k].fetch_add(1, std::memory_order_release);
    };
    detail::Team team(detail::worker_count(threads, std::max(blocks.size(), centre_units)));
    team.run(schedule.size(), [&](std::size_t s) {
        const CrossUnit& unit = schedule[s];
        if (unit.centre) {
            centre(unit.chunk, unit.index);
        } else {
            multiply(unit.chunk, unit.index);
        }
    });
    return result;
}

// The lower triangle of C = sum (x - mean)^T (x - mean), by one rank update
// per block of rows, and the sums of the deviations. Each slice has its own
// partial sums; the partials are added in slice order. A slice has at least
// 4 n rows, so that the partials waiting to be added stay small next to the
// input.
CentredCross centred_cross(const MatrixView& x, const Eigen::VectorXd& mean, unsigned threads) {
    const auto n = Eigen::Index(x.cols);
    if (x.cols >= kWideCols) {
        return use_blas(x.cols) ? centred_cross_by_chunks(x, mean, threads)
                                : centred_cross_by_tiles(x, mean, threads);
    }
    CentredCross result;
    result.cross = Eigen::MatrixXd::Zero(n, n);
    result.sums = Eigen::VectorXd::Zero(n);
    if (n == 0) return result;
    const Slices slices(x.rows, std::max(detail::min_slice_rows(x.cols), 4 * x.cols));
    auto merge = [&result](const CentredCross& partial) {
        result.cross.triangularView<Eigen::Lower>() += partial.cross;
        result.sums += partial.sums;
    };
    detail::OrderedSum<CentredCross, decltype(merge)> total(slices.count(), merge);
    const std::size_t step = block_rows(x.cols);
    const bool blas = use_blas(x.cols);
    // A block and about two partials per thread.
    const std::size_t scratch = (x.cols * step + 2 * x.cols * x.cols) * sizeof(double);
    const std::size_t workers = detail::worker_count(
        threads, std::min(slices.count(), detail::memory_cap(input_bytes(x), scratch)));
    detail::run_units(slices.count(), workers, [&](std::size_t s) {
        const RowRange range = slices[s];
        auto partial = std::make_unique<CentredCross>();
        partial->cross = Eigen::MatrixXd::Zero(n, n);
        partial->sums = Eigen::VectorXd::Zero(n);
        Eigen::MatrixXd block(n, Eigen::Index(std::min(step, range.count)));
        for (std::size_t done = 0; done < range.count; done += step) {
            const std::size_t count = std::min(step, range.count - done);
            load_centred_columns(x, range.first + done, count, mean, block);
            const auto used = block.leftCols(Eigen::Index(count));
            if (blas) {
                detail::syrk_lower_add(n, used.cols(), block.data(), n, partial->cross.data(), n);
            } else {
                partial->cross.selfadjointView<Eigen::Lower>().rankUpdate(used);
            }
            partial->sums += used.rowwise().sum();
        }
        total.deliver(s, std::move(partial));
    });
    return result;
}

// From this order on the covariance is decomposed by LAPACK's routines (a
// blocked tridiagonal reduction, divide and conquer for the tridiagonal
// problem, the blocked back-transformation), below it by Eigen's solver, which reduces with level-2
// operations and iterates with implicit QR steps: about 5 times slower at
// n = 1000, on a par below some dozens of variables.
constexpr Eigen::Index kLapackOrder = 64;

// The sign of an eigenvector is the solver's own choice; the model fixes it:
// the component of largest magnitude is positive. Components within a
// relative 1e-9 of that magnitude count as equally large, and the first of
// them decides, so that rounding noise between two equal components (the
// vector (1, -1) / sqrt(2)) cannot flip the sign.
void fix_sign(Eigen::Ref<Eigen::VectorXd> v) {
    const double largest = v.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (std::abs(v[i]) >= largest * (1 - 1e-9)) {
            if (v[i] < 0) v = -v;
            return;
        }
    }
}

// The eigenvalues largest first and their unit eigenvectors as columns,
// each with its largest component positive (fix_sign). Both solvers give
// the eigenvalues in increasing order; equal eigenvalues keep the solver's
// relative order (a diagonal covariance: the columns' order). Returns false
// when the solver does not converge.
bool ordered_eigen(const Eigen::MatrixXd& cov, ComponentFit& fit, unsigned threads) {
    if (cov.size() == 0) {  // no variables: an empty spectrum
        fit.eigenvalues.resize(0);
        fit.eigenvectors.resize(0, 0);
        return true;
    }
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    if (cov.rows() >= kLapackOrder &&
        detail::lapack_symmetric_eigen(cov, values, vectors, threads)) {
        // decomposed by LAPACK
    } else {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov, Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success) return false;
        values = solver.eigenvalues();
        vectors = solver.eigenvectors();
    }
    std::vector<Eigen::Index> order(std::size_t(values.size()));
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return values[a] > values[b]; });
    // Columns put in order in place, cycle by cycle: no second n x n matrix.
    const auto n = values.size();
    fit.eigenvalues.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) fit.eigenvalues[j] = values[order[std::size_t(j)]];
    std::vector<bool> placed(std::size_t(n), false);
    Eigen::VectorXd held(n);
    for (Eigen::Index start = 0; start < n; ++start) {
        if (placed[std::size_t(start)]) continue;
        // column j receives column order[j]
        held = vectors.col(start);
        Eigen::Index j = start;
        while (true) {
            placed[std::size_t(j)] = true;
            const Eigen::Index from = order[std::size_t(j)];
            if (from == start) {
                vectors.col(j) = held;
                break;
            }
            vectors.col(j) = vectors.col(from);
            j = from;
        }
    }
    for (Eigen::Index j = 0; j < n; ++j) fix_sign(vectors.col(j));
    fit.eigenvectors = std::move(vectors);
    return true;
}

// --- residual statistics -------------------------------------------------

// The sweeps of a block of the residual pass over `rows` samples of n
// variables, on raw pointers that do not alias, so that the loops run on
// vectors.
//
// Sweep one: x the samples (row i at x + i ldx), f their rebuilt values in
// standardised units (sample i at f + i ldf), which become the residuals
// e = x - (f * std + mean); the largest, smallest and summed |e| per
// variable and the sums of e.
MSPCFIT_INLINE_BODY void residuals_and_sums_body(
    std::size_t n, std::size_t rows, const double* __restrict x, std::size_t ldx,
    const double* __restrict mean, const double* __restrict std_dev, double* __restrict f,
    std::size_t ldf, double* __restrict abs_max, double* __restrict abs_min,
    double* __restrict abs_sum, double* __restrict sum) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * ldx;
        double* v = f + i * ldf;
        for (std::size_t j = 0; j < n; ++j) {
            const double e = row[j] - (v[j] * std_dev[j] + mean[j]);
            v[j] = e;
            const double a = std::abs(e);
            abs_max[j] = a > abs_max[j] ? a : abs_max[j];
            abs_min[j] = a < abs_min[j] ? a : abs_min[j];
            abs_sum[j] += a;
            sum[j] += e;
        }
    }
}

MSPCFIT_AVX2 void residuals_and_sums_avx2(std::size_t n, std::size_t rows, const double* x,
                                          std::size_t ldx, const double* mean,
                                          const double* std_dev, double* f, std::size_t ldf,
                                          double* abs_max, double* abs_min, double* abs_sum,
                                          double* sum) {
    residuals_and_sums_body(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum, sum);
}

void residuals_and_sums(std::size_t n, std::size_t rows, const double* x, std::size_t ldx,
                        const double* mean, const double* std_dev, double* f, std::size_t ldf,
                        double* abs_max, double* abs_min, double* abs_sum, double* sum) {
    if (detail::avx2()) {
        residuals_and_sums_avx2(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum,
                                sum);
    } else {
        residuals_and_sums_body(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum,
                                sum);
    }
}

// Sweep two: the sums of the squared deviations of the residuals e (sample
// i at e + i lde) from their block's mean.
MSPCFIT_INLINE_BODY void squared_deviations_body(std::size_t n, std::size_t rows,
                                                 const double* __restrict e, std::size_t lde,
                                                 const double* __restrict block_mean,
                                                 double* __restrict sum) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* v = e + i * lde;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = v[j] - block_mean[j];
            sum[j] += d * d;
        }
    }
}

MSPCFIT_AVX2 void squared_deviations_avx2(std::size_t n, std::size_t rows, const double* e,
                                          std::size_t lde, const double* block_mean, double* sum) {
    squared_deviations_body(n, rows, e, lde, block_mean, sum);
}

void squared_deviations(std::size_t n, std::size_t rows, const double* e, std::size_t lde,
                        const double* block_mean, double* sum) {
    if (detail::avx2()) {
        squared_deviations_avx2(n, rows, e, lde, block_mean, sum);
    } else {
        squared_deviations_body(n, rows, e, lde, block_mean, sum);
    }
}

// Z = (x - mean) / std of `rows` samples (row i at x + i ldx) as the
// columns of z (sample i at z + i ldz).
MSPCFIT_INLINE_BODY void standardise_body(std::size_t n, std::size_t rows,
                                          const double* __restrict x, std::size_t ldx,
                                          const double* __restrict mean,
                                          const double* __restrict std_dev, double* __restrict z,
                                          std::size_t ldz) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * ldx;
        double* zc = z + i * ldz;
        for (std::size_t j = 0; j < n; ++j) zc[j] = (row[j] - mean[j]) / std_dev[j];
    }
}

MSPCFIT_AVX2 void standardise_avx2(std::size_t n, std::size_t rows, const double* x,
                                   std::size_t ldx, const double* mean, const double* std_dev,
                                   double* z, std::size_t ldz) {
    standardise_body(n, rows, x, ldx, mean, std_dev, z, ldz);
}

void standardise(std::size_t n, std::size_t rows, const double* x, std::size_t ldx,
                 const double* mean, const double* std_dev, double* z, std::size_t ldz) {
    if (detail::avx2()) {
        standardise_avx2(n, rows, x, ldx, mean, std_dev, z, ldz);
    } else {
        standardise_body(n, rows, x, ldx, mean, std_dev, z, ldz);
    }
}

// Per-column accumulators of the residual pass. The signed residuals are
// merged block by block (mean and centred sum of squares per block, then
// the pairwise update of Chan et al.), which keeps the standard deviation
// sound without a second pass over the data.
struct ResidualAccumulator {
    Eigen::VectorXd abs_max, abs_min, abs_sum;
    Eigen::VectorXd mean, m2;  // signed residuals
    double count = 0;

    explicit ResidualAccumulator(Eigen::Index n)
        : abs_max(Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity())),
          abs_min(Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity())),
          abs_sum(Eigen::VectorXd::Zero(n)),
          mean(Eigen::VectorXd::Zero(n)),
          m2(Eigen::VectorXd::Zero(n)) {}

    // Turns the rebuilt samples of rows [first, first + rows) of `x`, held
    // as the columns of `f` (n x rows, in standardised units), into their
    // residuals e = x - (f * std + mean) in place, in the host's order of
    // operations, and adds them. The residuals are summed as they are made;
    // a second sweep takes their squared deviations from the block's mean.
    void add_residuals(const MatrixView& x, std::size_t first, const Eigen::VectorXd& mean,
                       const Eigen::VectorXd& std_dev, Eigen::Ref<Eigen::MatrixXd> f,
                       Eigen::VectorXd& scratch) {
        const Eigen::Index n = f.rows(), rows = f.cols();
        if (rows == 0) return;
        scratch.setZero(n);
        residuals_and_sums(std::size_t(n), std::size_t(rows), x.data + first * x.cols, x.cols,
                           mean.data(), std_dev.data(), f.data(), std::size_t(f.outerStride()),
                           abs_max.data(), abs_min.data(), abs_sum.data(), scratch.data());
        add_moments(f, scratch);
    }

    // The same from the samples themselves by the fused kernel, the
    // residuals written to the columns of `e`.
    void add_fused(const detail::ResidualLoadings& p, const MatrixView& x, std::size_t first,
                   const Eigen::VectorXd& mean, const Eigen::VectorXd& std_dev,
                   Eigen::Ref<Eigen::MatrixXd> e, Eigen::VectorXd& scratch, double* work) {
        const Eigen::Index n = e.rows(), rows = e.cols();
        if (rows == 0) return;
        scratch.setZero(n);
        detail::residual_sweep(p, std::size_t(rows), x.data + first * x.cols, x.cols, mean.data(),
                               std_dev.data(), e.data(), std::size_t(e.outerStride()), work,
                               abs_max.data(), abs_min.data(), abs_sum.data(), scratch.data());
        add_moments(e, scratch);
    }

    // Adds the accumulator of the rows that follow.
    void add(const ResidualAccumulator& later) {
        abs_max = abs_max.cwiseMax(later.abs_max);
        abs_min = abs_min.cwiseMin(later.abs_min);
        abs_sum += later.abs_sum;
        merge_moments(later.count, later.mean, later.m2);
    }

  private:
    // The block's residuals e (as columns) and their sums in `scratch`:
    // their mean and centred sum of squares merged into the totals.
    void add_moments(Eigen::Ref<Eigen::MatrixXd> e, Eigen::VectorXd& scratch) {
        const Eigen::Index n = e.rows(), rows = e.cols();
        const Eigen::VectorXd block_mean = scratch / double(rows);
        scratch.setZero();
        squared_deviations(std::size_t(n), std::size_t(rows), e.data(),
                           std::size_t(e.outerStride()), block_mean.data(), scratch.data());
        merge_moments(double(rows), block_mean, scratch);
    }

    void merge_moments(double rows, const Eigen::VectorXd& other_mean,
                       const Eigen::VectorXd& other_m2) {
        if (rows == 0) return;
        const double total = count + rows;
        for (Eigen::Index j = 0; j < mean.size(); ++j) {
            const double delta = other_mean[j] - mean[j];
            mean[j] += delta * (rows / total);
            m2[j] += other_m2[j] + delta * delta * (count * rows / total);
        }
        count = total;
    }
};

// The residual pass over one slice: per block, Z = (X - mean) / std held as
// columns, the rebuilt samples P (P^T Z) in engineering units and the
// residual e = x - recon, in the host's order of operations. The rebuilt
// samples and then the residuals take Z's place once the scores are made.
// With `fused`, the fused kernel makes the block's residuals instead.
void residual_slice(const ComponentFit& fit, const MatrixView& x, const Eigen::MatrixXd& loadings,
                    const Eigen::MatrixXd& loadings_t, const detail::ResidualLoadings* fused,
                    RowRange range, ResidualAccumulator& acc) {
    const auto n = Eigen::Index(x.cols);
    const std::size_t step = residual_block_rows(x.cols);
    const auto width = Eigen::Index(std::min(step, range.count));
    Eigen::MatrixXd z(n, width), scores(fused ? 0 : loadings.cols(), width);
    Eigen::VectorXd scratch(n);
    std::vector<double> work(fused ? fused->work_size() : 0);
    const bool none_kept = loadings.cols() == 0 || n == 0;
    const bool blas = use_blas(x.cols);
    for (std::size_t done = 0; done < range.count; done += step) {
        const auto count = Eigen::Index(std::min(step, range.count - done));
        const std::size_t first = range.first + done;
        auto zb = z.leftCols(count);
        if (fused) {
            acc.add_fused(*fused, x, first, fit.mean, fit.std, zb, scratch, work.data());
            continue;
        }
        if (none_kept) {
            zb.setZero();  // nothing kept: every sample rebuilds as the mean
        } else {
            standardise(x.cols, std::size_t(count), x.data + first * x.cols, x.cols,
                        fit.mean.data(), fit.std.data(), z.data(), std::size_t(n));
            auto sb = scores.leftCols(count);
            if (blas) {
                const Eigen::Index kept = loadings.cols();
                detail::gemm_set(true, kept, count, n, loadings.data(), n, z.data(), n,
                                 scores.data(), kept);
                detail::gemm_set(false, n, count, kept, loadings.data(), n, scores.data(), kept,
                                 z.data(), n);
            } else {
                sb.noalias() = loadings_t * zb;
                zb.noalias() = loadings * sb;
            }
        }
        acc.add_residuals(x, first, fit.mean, fit.std, zb, scratch);
    }
}

// One pass over the matrix for the residual statistics, slice by slice; the
// slices' accumulators are added in slice order. Narrow matrices with few
// kept components take the fused kernel where the CPU has its units; the
// choice depends on the shape and the machine only.
ResidualAccumulator residual_pass(const ComponentFit& fit, const MatrixView& x,
                                  const Eigen::MatrixXd& loadings, unsigned threads) {
    const auto n = Eigen::Index(x.cols);
    ResidualAccumulator acc(n);
    const Eigen::MatrixXd loadings_t = loadings.transpose();
    std::optional<detail::ResidualLoadings> fused;
    if (detail::residual_kernel_available() &&
        detail::residual_kernel_fits(x.cols, std::size_t(loadings.cols()))) {
        fused.emplace(loadings.data(), fit.std.data(), x.cols, std::size_t(loadings.cols()));
    }
    const Slices slices(x.rows, detail::min_slice_rows(x.cols));
    auto merge = [&acc](const ResidualAccumulator& later) { acc.add(later); };
    detail::OrderedSum<ResidualAccumulator, decltype(merge)> total(slices.count(), merge);
    // Z (then the rebuilt samples, then the residuals) as columns, the scores.
    const std::size_t scratch =
        (x.cols + std::size_t(loadings.cols())) * residual_block_rows(x.cols) * sizeof(double);
    const std::size_t workers = detail::worker_count(
        threads, std::min(slices.count(), detail::memory_cap(input_bytes(x), scratch)));
    detail::run_units(slices.count(), workers, [&](std::size_t s) {
        auto partial = std::make_unique<ResidualAccumulator>(n);
        residual_slice(fit, x, loadings, loadings_t, fused ? &*fused : nullptr, slices[s],
                       *partial);
        total.deliver(s, std::move(partial));
    });
    return acc;
}

void residual_limits(const ResidualAccumulator& acc, double m, MonitoringModel& model) {
    model.bais_max = acc.abs_max;
    model.bais_min = acc.abs_min;
    model.bais_mean = acc.abs_sum / m;
    const auto n = acc.mean.size();
    model.qcul_95_line.resize(n);
    model.qcul_99_line.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double sigma = std::sqrt(acc.m2[j] / m);
        const double mean_abs = model.bais_mean[j];
        const double upper95 = std::abs(kBand95 * sigma + mean_abs);
        const double upper99 = std::abs(kBand99 * sigma + mean_abs);
        const double lower95 = std::abs(kBand95 * sigma - mean_abs);
        const double lower99 = std::abs(kBand99 * sigma - mean_abs);
        // Strictly greater: ties and NaN take the upper band.
        model.qcul_95_line[j] = lower95 > upper95 ? lower95 : upper95;
        model.qcul_99_line[j] = lower99 > upper99 ? lower99 : upper99;
    }
}

// --- control limits ------------------------------------------------------

// The bound `k` of the host's slices values[:k] and values[k:] over n
// values: a negative k counts from the end, and the result is clamped to
// [0, n], so that every k the host can pass is a valid bound.
Eigen::Index slice_bound(std::int64_t k, std::int64_t n) {
    if (k < 0) return Eigen::Index(std::max<std::int64_t>(n + k, 0));
    return Eigen::Index(std::min(k, n));
}

// Exact integer products where they fit in 64 bits, converted to double
// once; otherwise the same product in doubles.
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    if (a == 0 || b == 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if ((a == -1 && b == kMin) || (b == -1 && a == kMin)) return std::nullopt;
    if (a > 0 ? (b > 0 ? a > kMax / b : b < kMin / a) : (b > 0 ? a < kMin / b : a < kMax / b)) {
        return std::nullopt;
    }
    return a * b;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return std::nullopt;
    return a + b;
}

// a * b * c with integer operands, as a double.
double product3(std::int64_t a, std::int64_t b, std::int64_t c) {
    if (auto ab = checked_mul(a, b)) {
        if (auto abc = checked_mul(*ab, c)) return double(*abc);
    }
    return double(a) * double(b) * double(c);
}

double product2(std::int64_t a, std::int64_t b) {
    if (auto ab = checked_mul(a, b)) return double(*ab);
    return double(a) * double(b);
}

// The degrees of freedom m - k as a double, exact where it fits.
double difference(std::int64_t m, std::int64_t k) {
    if (k != std::numeric_limits<std::int64_t>::min()) {
        if (auto d = checked_add(m, -k)) return double(*d);
    }
    return double(m) - double(k);
}

struct Thetas {
    double t1 = 0, t2 = 0, t3 = 0;
};

Thetas discarded_sums(const Eigen::VectorXd& values, Eigen::Index first) {
    Thetas t;
    for (Eigen::Index j = first; j < values.size(); ++j) t.t1 += values[j];
    for (Eigen::Index j = first; j < values.size(); ++j) t.t2 += std::pow(values[j], 2);
    for (Eigen::Index j = first; j < values.size(); ++j) t.t3 += std::pow(values[j], 3);
    return t;
}

// The Q limit by the Jackson-Mudholkar approximation; h0 enters the first
// term of the base as a plain factor, so a negative h0 makes it negative.
double q_limit(const Thetas& t, double h0, double ca) {
    const double base =
        ((h0 * ca) * std::sqrt(2 * t.t2)) / t.t1 + 1 + ((t.t2 * h0) * (h0 - 1)) / std::pow(t.t1, 2);
    return t.t1 * std::pow(base, 1 / h0);
}

// The T^2 limit k (m - 1)(m + 1) F / (m (m - k)), integer factors first.
double t2_limit(std::int64_t k, std::int64_t m, double f) {
    const double numerator = product3(k, m - 1, m + 1);
    double denominator;
    if (k != std::numeric_limits<std::int64_t>::min()) {
        if (auto d = checked_add(m, -k)) {
            denominator = product2(m, *d);
        } else {
            denominator = double(m) * difference(m, k);
        }
    } else {
        denominator = double(m) * difference(m, k);
    }
    return (numerator * f) / denominator;
}

// The combined-index limit g chi2_p(h) weighing T^2 and Q by their limits.
double combined_limit(double p, double k, double t2, double q, const Thetas& t) {
    const double gfi = (k / std::pow(t2, 2) + t.t2 / std::pow(q, 2)) / (k / t2 + t.t1 / q);
    const double hfi =
        std::pow(k / t2 + t.t1 / q, 2) / (k / std::pow(t2, 2) + t.t2 / std::pow(q, 2));
    return gfi * chi2_quantile(p, hfi);
}

// sqrt(limit) * std / sqrt(m), element by element.
Eigen::VectorXd limit_line(double limit, const Eigen::VectorXd& std_dev, double m) {
    Eigen::VectorXd line(std_dev.size());
    const double root = std::sqrt(limit);
    const double root_m = std::sqrt(m);
    for (Eigen::Index j = 0; j < std_dev.size(); ++j) line[j] = (root * std_dev[j]) / root_m;
    return line;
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

// Side of the tiles of the covariance's normalisation: a tile of C and the
// tile across the diagonal that it is copied to stay in the core's caches.
constexpr Eigen::Index kNormTile = 64;

// covX[a][b] = sum_i (z_ia - zbar_a)(z_ib - zbar_b) / (m - 1) with
// z = (x - mean) / std, centred again on the standardised means as the
// host's covariance does: (C[a][b] - s_a s_b / m) / (std_a std_b) / (m - 1),
// s the deviations' sums. Made from the lower triangle of `cross` in place,
// both triangles, tile by tile so that the copy across the diagonal stays in
// the caches; a wide matrix's tiles are shared among `threads` threads. Each
// element is one expression of its own inputs: the bits do not depend on the
// thread count.
void standardise_cross(Eigen::MatrixXd& cross, const Eigen::VectorXd& s,
                       const Eigen::VectorXd& std_dev, double m, double dof, unsigned threads) {
    const Eigen::Index n = cross.rows();
    const Eigen::Index tiles = (n + kNormTile - 1) / kNormTile;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
    pairs.reserve(std::size_t(tiles * (tiles + 1) / 2));
    for (Eigen::Index a = 0; a < tiles; ++a)
        for (Eigen::Index b = 0; b <= a; ++b) pairs.emplace_back(a, b);
    const std::size_t workers =
        std::size_t(n) >= kWideCols ? detail::worker_count(threads, pairs.size()) : 1;
    detail::run_units(pairs.size(), workers, [&](std::size_t u) {
        const Eigen::Index a0 = pairs[u].first * kNormTile, b0 = pairs[u].second * kNormTile;
        const Eigen::Index a1 = std::min(n, a0 + kNormTile), b1 = std::min(n, b0 + kNormTile);
        for (Eigen::Index b = b0; b < b1; ++b) {
            for (Eigen::Index a = std::max(a0, b); a < a1; ++a) {
                cross(a, b) = (cross(a, b) - (s[a] / m) * s[b]) / std_dev[a] / std_dev[b] / dof;
            }
        }
        for (Eigen::Index a = a0; a < a1; ++a) {
            for (Eigen::Index b = b0; b < std::min(b1, a); ++b) cross(b, a) = cross(a, b);
        }
    });
}

}  // namespace

FitResult fit_components(const MatrixView& x, unsigned threads) {
    if (x.data == nullptr && x.rows != 0 && x.cols != 0)
        throw std::invalid_argument("fit_components: a matrix view without data");
    FitResult result;
    ComponentFit& fit = result.fit;
    fit.m = x.rows;
    fit.n = x.cols;
    if (!column_ranges(x, threads, result)) return result;
    if (x.rows == 0) {
        result.status = FitStatus::no_rows;
        return result;
    }
    if (x.rows == 1) {
        result.status = FitStatus::single_row;
        return result;
    }

    // The diagonal of the centred cross-product holds each column's sum of
    // squared deviations from its mean: the host's two-pass standard deviation.
    CentredCross centred = centred_cross(x, fit.mean, threads);
    Eigen::MatrixXd& cross = centred.cross;
    const double m = double(x.rows);
    fit.std = (cross.diagonal() / m).cwiseSqrt();
    for (Eigen::Index j = 0; j < fit.std.size(); ++j) {
        const FitStatus status = column_status(fit.mean[j], fit.std[j], centred.sums[j], m);
        if (status != FitStatus::ok) {
            result.status = status;
            result.column = std::size_t(j);
            return result;
        }
    }

    // The covariance of the standardised data, made in C's own storage.
    standardise_cross(cross, centred.sums, fit.std, m, double(x.rows - 1), threads);
    fit.cov = std::move(cross);
    if (!ordered_eigen(fit.cov, fit, threads)) {
        result.status = FitStatus::no_convergence;
        return result;
    }
    return result;
}

namespace {

// The model of `fit` whose covariance and eigenvectors are already in place.
MonitoringModel finish_model(const ComponentFit& fit, MonitoringModel model, const MatrixView& x,
                             std::int64_t k, unsigned threads) {
    if (x.rows != fit.m || x.cols != fit.n)
        throw std::invalid_argument("build_model: the matrix is not the one that was fitted");
    // featVec[:, :k]: a k beyond n keeps all n columns.
    const Eigen::Index kept = slice_bound(k, std::int64_t(fit.n));

    model.kind = x.kind;
    model.train_min = fit.min;
    model.train_max = fit.max;
    model.train_std = fit.std;
    model.train_mean = fit.mean;
    model.feat_value = fit.eigenvalues;
    model.select_vec = model.feat_vec.leftCols(kept);

    const ResidualAccumulator acc = residual_pass(fit, x, model.select_vec, threads);
    residual_limits(acc, double(fit.m), model);

    const ControlLimits limits = control_limits(fit.eigenvalues, k, fit.m);
    const double m = double(fit.m);
    model.qcul_95 = limits.qcul_95;
    model.qcul_99 = limits.qcul_99;
    model.t2cul_95 = limits.t2cul_95;
    model.t2cul_99 = limits.t2cul_99;
    model.kesi_95 = limits.kesi_95;
    model.kesi_99 = limits.kesi_99;
    model.t2cul_95_line = limit_line(limits.t2cul_95, model.train_std, m);
    model.t2cul_99_line = limit_line(limits.t2cul_99, model.train_std, m);
    model.kesi_95_line = limit_line(limits.kesi_95, model.train_std, m);
    model.kesi_99_line = limit_line(limits.kesi_99, model.train_std, m);
    return model;
}

}  // namespace

MonitoringModel build_model(const ComponentFit& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads) {
    MonitoringModel model;
    model.cov = fit.cov;
    model.feat_vec = fit.eigenvectors;
    return finish_model(fit, std::move(model), x, k, threads);
}

MonitoringModel build_model(ComponentFit&& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads) {
    MonitoringModel model;
    model.cov = std::move(fit.cov);
    model.feat_vec = std::move(fit.eigenvectors);
    return finish_model(fit, std::move(model), x, k, threads);
}

ControlLimits control_limits(const Eigen::VectorXd& eigenvalues, std::int64_t k, std::size_t rows) {
    const auto n = std::int64_t(eigenvalues.size());
    // eigenvalues[k:]: a k past the end leaves nothing.
    const Eigen::Index first = slice_bound(k, n);
    const auto m = std::int64_t(rows);
    const double kd = double(k);
    const Thetas t = discarded_sums(eigenvalues, first);
    const double h0 = 1 - ((2 * t.t1) * t.t3) / (3 * std::pow(t.t2, 2));

    ControlLimits limits;
    limits.qcul_95 = q_limit(t, h0, normal_quantile(0.95));
    limits.qcul_99 = q_limit(t, h0, normal_quantile(0.99));
    const double dfd = difference(m, k);
    limits.t2cul_95 = t2_limit(k, m, f_quantile(0.95, kd, dfd));
    limits.t2cul_99 = t2_limit(k, m, f_quantile(0.99, kd, dfd));
    limits.kesi_95 = combined_limit(0.95, kd, limits.t2cul_95, limits.qcul_95, t);
    limits.kesi_99 = combined_limit(0.99, kd, limits.t2cul_99, limits.qcul_99, t);
    return limits;
}

}  // namespace mspcfit::model
