/*
 * Finds the k nearest other rows for a list of rows, by tree search or by brute force with matrix
 * products. Construction permutes an index array while it splits, then copies the rows into the
 * resulting slot order, which the leaf scans rely on. A query walks down from the root, and its
 * shrinking k-th best distance decides which branches and rows can be skipped. The entry point at
 * the end starts with the tree, counts the rows scanned, and may hand the remaining queries to the
 * block search. Both paths write row i of the output for query i.
 */
#include "neighbours.h"

#include <Eigen/Core>
#include <algorithm>
#include <limits>
#include <utility>

namespace smote {

KdTree::KdTree(const double* points, std::size_t n, std::size_t dim)
    : dim_(dim), input_(points, points + n * dim), order_(n) {
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    // With no points there is no root node, so nearest() has to return before it searches.
    if (n > 0) build(0, n);
    // Lay the points out in slot order so that leaf scans read contiguous rows.
    coords_.resize(n * dim);
    for (std::size_t slot = 0; slot < n; ++slot) {
        std::copy_n(&input_[order_[slot] * dim], dim, &coords_[slot * dim]);
    }
}

// Reads input_ through order_ because coords_ is not filled until the whole tree is built.
std::size_t KdTree::widest_coordinate(std::size_t begin, std::size_t end) const {
    std::size_t widest = 0;
    double widest_spread = -1.0;
    for (std::size_t d = 0; d < dim_; ++d) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (std::size_t slot = begin; slot < end; ++slot) {
            const double value = input_[order_[slot] * dim_ + d];
            low = std::min(low, value);
            high = std::max(high, value);
        }
        // The strict comparison keeps the first of equally wide coordinates; the start value of -1
        // lets coordinate 0 win even when every spread is zero.
        if (high - low > widest_spread) {
            widest_spread = high - low;
            widest = d;
        }
    }
    return widest;
}

// Appends the node before its children, so the root is always node 0. A range of 17 slots splits
// into leaves of 8 and 9.
std::size_t KdTree::build(std::size_t begin, std::size_t end) {
    const std::size_t id = nodes_.size();
    nodes_.push_back(Node{begin, end, 0, 0.0});
    if (end - begin <= kLeafSize) return id;

    // Split at the median even when the spread is zero: the halves of a block
    // of equal rows are then pruned as soon as k distances of zero are known.
    const std::size_t dim = widest_coordinate(begin, end);
    const std::size_t middle = begin + (end - begin) / 2;
    auto coordinate = [this, dim](std::size_t index) { return input_[index * dim_ + dim]; };
    // Only order_ moves. Rows equal to the split value may end up on both sides, which is why both
    // children's bounds include it.
    std::nth_element(
        order_.begin() + static_cast<std::ptrdiff_t>(begin),
        order_.begin() + static_cast<std::ptrdiff_t>(middle),
        order_.begin() + static_cast<std::ptrdiff_t>(end),
        [&coordinate](std::size_t a, std::size_t b) { return coordinate(a) < coordinate(b); });
    const double split = coordinate(order_[middle]);
    const std::size_t left = build(begin, middle);
    const std::size_t right = build(middle, end);
    // The node is reached by id again because the recursive calls grow nodes_ and may move its
    // storage; a reference taken earlier could dangle.
    nodes_[id].dim = dim;
    nodes_[id].split = split;
    nodes_[id].left = left;
    nodes_[id].right = right;
    return id;
}

// Infinity until k candidates are held, so nothing is pruned too early. Needs k > 0, since
// best.back() must exist once the list is full.
double KdTree::Query::worst() const {
    return best.size() < k ? std::numeric_limits<double>::infinity() : best.back().distance2;
}

// Keeps the list sorted by insertion: with k = 2 and distances 1 and 4, offering 2 drops the 4 and
// leaves 1, 2. A distance equal to the worst of a full list is rejected, so the earlier find
// stays.
void KdTree::Query::offer(double distance2, std::size_t index) {
    if (distance2 >= worst()) return;
    if (best.size() == k) best.pop_back();
    auto position = std::upper_bound(
        best.begin(), best.end(), distance2,
        [](double value, const Candidate& candidate) { return value < candidate.distance2; });
    best.insert(position, Candidate{distance2, index});
}

void KdTree::scan_leaf(const Node& leaf, Query& query) const {
    for (std::size_t slot = leaf.begin; slot < leaf.end; ++slot) {
        // Compares indices, not coordinates, so duplicates of the query row still count as
        // neighbours at distance zero.
        if (order_[slot] == query.self) continue;
        const double* row = &coords_[slot * dim_];
        ++query.scanned;
        const double limit = query.worst();
        double distance2 = 0.0;
        // Stop summing once the row can no longer enter the k best.
        for (std::size_t d = 0; d < dim_ && distance2 < limit; ++d) {
            const double diff = row[d] - query.point[d];
            distance2 += diff * diff;
        }
        // A sum cut short is already at least the limit, so offer() rejects it and no partial
        // distance is ever stored.
        query.offer(distance2, order_[slot]);
    }
}

// On entry box_distance2 equals the sum of the squares in query.offset, the squared distance from
// the query to this node's box.
void KdTree::search(std::size_t id, double box_distance2, Query& query) const {
    const Node& node = nodes_[id];
    if (node.left == kNoChild) {
        scan_leaf(node, query);
        return;
    }
    const double diff = query.point[node.dim] - node.split;
    const std::size_t near = diff <= 0.0 ? node.left : node.right;
    const std::size_t far = diff <= 0.0 ? node.right : node.left;
    search(near, box_distance2, query);

    // The far box lies at least |diff| away along the split coordinate.
    double& offset = query.offset[node.dim];
    const double old_offset = offset;
    // Replaces this coordinate's share instead of adding to it. With an old offset of 3, a box
    // distance of 9 and a diff of 5, the result is 9 - 9 + 25 = 25, not 34.
    const double far_distance2 = box_distance2 - old_offset * old_offset + diff * diff;
    if (far_distance2 < query.worst()) {
        offset = diff;
        search(far, far_distance2, query);
        // Restored so that the callers further up again see the offsets of their own boxes.
        offset = old_offset;
    }
}

// Entries of `out` past the returned count are left untouched, as happens when the tree holds k
// points or fewer.
std::size_t KdTree::nearest(std::size_t self, std::size_t k, std::size_t* out,
                            std::size_t* scanned) const {
    if (k == 0 || order_.empty()) return 0;
    Query query{&input_[self * dim_], self, k, {}, std::vector<double>(dim_, 0.0)};
    query.best.reserve(k + 1);
    // The query is one of the tree's own points, so it starts inside the root box with every
    // offset zero.
    search(0, 0.0, query);
    for (std::size_t i = 0; i < query.best.size(); ++i) out[i] = query.best[i].index;
    if (scanned != nullptr) *scanned += query.scanned;
    return query.best.size();
}

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Keeps the k smallest distances seen, ascending.
class Nearest {
  public:
    explicit Nearest(std::size_t k) : k_(k) { best_.reserve(k + 1); }
    double worst() const {
        return best_.size() < k_ ? std::numeric_limits<double>::infinity() : best_.back().first;
    }
    void offer(double distance2, std::size_t index) {
        if (distance2 >= worst()) return;
        if (best_.size() == k_) best_.pop_back();
        auto position =
            std::upper_bound(best_.begin(), best_.end(), distance2,
                             [](double value, const std::pair<double, std::size_t>& entry) {
                                 return value < entry.first;
                             });
        best_.insert(position, {distance2, index});
    }
    void write(std::size_t* out) const {
        for (std::size_t i = 0; i < best_.size(); ++i) out[i] = best_[i].second;
    }

  private:
    std::size_t k_;
    std::vector<std::pair<double, std::size_t>> best_;
};

// Exhaustive search for queries[first, end): blocks of queries against tiles
// of points, distances from one matrix product per block and tile.
void exhaustive(const double* points, std::size_t n, std::size_t dim,
                const std::vector<std::size_t>& queries, std::size_t first, std::size_t k,
                std::size_t* out) {
    // These sizes bound the product matrix to 128 x 2048 doubles, 2 MiB, whatever n is.
    constexpr std::size_t kQueryBlock = 128;
    constexpr std::size_t kPointTile = 2048;
    const Eigen::Map<const RowMatrix> all(points, static_cast<Eigen::Index>(n),
                                          static_cast<Eigen::Index>(dim));
    const Eigen::VectorXd norms = all.rowwise().squaredNorm();
    RowMatrix block;
    RowMatrix products;
    for (std::size_t start = first; start < queries.size(); start += kQueryBlock) {
        const std::size_t count = std::min(kQueryBlock, queries.size() - start);
        block.resize(static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(dim));
        for (std::size_t i = 0; i < count; ++i) {
            block.row(static_cast<Eigen::Index>(i)) =
                all.row(static_cast<Eigen::Index>(queries[start + i]));
        }
        // One list per query of the block, carried across all tiles so that later tiles meet a
        // tighter limit.
        std::vector<Nearest> nearest(count, Nearest(k));
        for (std::size_t tile = 0; tile < n; tile += kPointTile) {
            const std::size_t width = std::min(kPointTile, n - tile);
            products.noalias() = block * all.middleRows(static_cast<Eigen::Index>(tile),
                                                        static_cast<Eigen::Index>(width))
                                             .transpose();
            // Distances up to the query's own squared norm, which does not change
            // the order: |x|^2 - 2 q.x, vectorised over the tile.
            products =
                (-2.0 * products.array()).rowwise() +
                norms.segment(static_cast<Eigen::Index>(tile), static_cast<Eigen::Index>(width))
                    .transpose()
                    .array();
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t self = queries[start + i];
                const double own = norms[static_cast<Eigen::Index>(self)];
                const double* row = products.data() + i * width;
                // The entries lack the query's own squared norm, so the limit is lowered by it
                // instead. For q = (1, 2) and x = (2, 4) the entry is 20 - 2 * 10 = 0, and adding
                // 5 gives the squared distance 5.
                double limit = nearest[i].worst() - own;
                for (std::size_t j = 0; j < width; ++j) {
                    if (row[j] >= limit || tile + j == self) continue;
                    // Rounding can leave a tiny negative for equal rows.
                    nearest[i].offer(std::max(0.0, own + row[j]), tile + j);
                    limit = nearest[i].worst() - own;
                }
            }
        }
        // `start` counts from the beginning of `queries`, not from `first`, so these rows land
        // behind those already written by the tree.
        for (std::size_t i = 0; i < count; ++i) nearest[i].write(out + (start + i) * k);
    }
}

}  // namespace

void nearest_neighbours(const double* points, std::size_t n, std::size_t dim,
                        const std::vector<std::size_t>& queries, std::size_t k, std::size_t* out) {
    constexpr std::size_t kProbe = 32;
    const KdTree tree(points, n, dim);
    std::size_t scanned = 0;
    std::size_t done = 0;
    for (; done < queries.size(); ++done) {
        // Tested once, after 32 queries; shorter lists stay with the tree. For n = 1000 the switch
        // needs more than 32 * 250 = 8000 scanned rows in total.
        if (done == kProbe && scanned > done * (n / 4)) break;
        tree.nearest(queries[done], k, out + done * k, &scanned);
    }
    if (done < queries.size()) exhaustive(points, n, dim, queries, done, k, out);
}

}  // namespace smote
