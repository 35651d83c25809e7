// Pass two of the fit: the centred cross-product of the sample matrix and
// the sums of its deviations, by slices of rows, by tiles of the output or
// by chunks for the BLAS; and the covariance of the standardised data made
// from it in place.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "fit_passes.h"
#include "lapack.h"
#include "mspcfit/model/parallel.h"

namespace mspcfit::model {
namespace {

using detail::CentredCross;
using detail::input_bytes;
using detail::kWideCols;
using detail::RowRange;
using detail::Slices;
using detail::use_blas;

// Rows per block of the blocked passes: about 256 KB of values, so that a
// block and the products made from it stay in the core's own caches, and at
// least 256 rows so that the matrix kernels run at speed.
std::size_t block_rows(std::size_t cols) {
    return std::clamp<std::size_t>((std::size_t(1) << 15) / std::max<std::size_t>(cols, 1), 256,
                                   4096);
}

// --- pass two: the centred cross-product ---------------------------------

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

// Side of the tiles of the covariance's normalisation: a tile of C and the
// tile across the diagonal that it is copied to stay in the core's caches.
constexpr Eigen::Index kNormTile = 64;

}  // namespace

namespace detail {

bool use_blas(std::size_t cols) {
    return cols >= kBlasCols && cols <= std::size_t(std::numeric_limits<int>::max()) &&
           detail::lapack_available();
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

}  // namespace detail

}  // namespace mspcfit::model
