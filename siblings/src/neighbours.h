// Nearest neighbours within one class of rows, for the oversampling.
//
// A k-d tree over n points of dimension p (row-major, copied at construction).
// Each node splits its points at the median of the coordinate with the largest
// spread; leaves hold at most kLeafSize points, stored contiguously so that a
// leaf scan walks memory in order. A query descends to the nearer child first
// and visits the farther one only when the distance from the query to that
// child's box (kept incrementally, one offset per coordinate) is below the
// current k-th best distance.
//
// Cost: construction O(n p log n); a query O(p log n) on well-spread data,
// falling towards O(n p) when p is large against log n. Memory: one copy of
// the points as given and one in leaf order, plus O(n) of index and node storage.
#ifndef MSPCFIT_SIBLINGS_NEIGHBOURS_H
#define MSPCFIT_SIBLINGS_NEIGHBOURS_H

#include <cstddef>
#include <vector>

namespace smote {

class KdTree {
  public:
    // `points` holds n rows of `dim` values each; the tree keeps its own copy.
    KdTree(const double* points, std::size_t n, std::size_t dim);

    // Writes to `out` the indices of the (at most) `k` points nearest to point
    // `self` by Euclidean distance, point `self` itself excluded, nearest first;
    // ties keep the order of the scan. Returns how many were written. Adds the
    // number of points whose distance was taken to `*scanned` when given.
    std::size_t nearest(std::size_t self, std::size_t k, std::size_t* out,
                        std::size_t* scanned = nullptr) const;

  private:
    static constexpr std::size_t kLeafSize = 16;
    static constexpr std::size_t kNoChild = static_cast<std::size_t>(-1);

    struct Node {
        std::size_t begin;  // first slot in `order_` / `coords_`
        std::size_t end;    // one past the last slot
        std::size_t dim;    // split coordinate (inner nodes)
        double split;       // left holds coordinates <= split, right >= split
        std::size_t left = kNoChild;
        std::size_t right = kNoChild;
    };

    struct Candidate {
        double distance2;
        std::size_t index;
    };

    // Search state of one query.
    struct Query {
        const double* point;
        std::size_t self;
        std::size_t k;
        std::vector<Candidate> best;  // ascending by distance, at most k
        std::vector<double> offset;   // per-coordinate offset to the current box
        std::size_t scanned = 0;      // points whose distance was taken
        double worst() const;
        void offer(double distance2, std::size_t index);
    };

    std::size_t build(std::size_t begin, std::size_t end);
    std::size_t widest_coordinate(std::size_t begin, std::size_t end) const;
    void search(std::size_t node, double box_distance2, Query& query) const;
    void scan_leaf(const Node& leaf, Query& query) const;

    std::size_t dim_;
    std::vector<double> input_;       // the points as given, row-major
    std::vector<std::size_t> order_;  // slot -> point index
    std::vector<double> coords_;      // the points in slot order, row-major
    std::vector<Node> nodes_;
};

// The `k` nearest neighbours (self excluded, nearest first) of each point in
// `queries` among the n points of `points` (row-major, dimension `dim`),
// k < n. Writes queries.size() * k indices to `out`, row i for queries[i].
//
// Uses a KdTree. When the data leave the tree little to prune (many
// coordinates of similar spread against log n levels), the tree degrades to a
// scan of every point with branch overhead on top; a probe of the first
// queries measures that, and when a query scans more than a quarter of the
// points the rest are answered by an exhaustive search in blocks, as a matrix
// product (|q|^2 + |x|^2 - 2 q.x), which costs O(n p) per query at full speed.
// Either way the k found are nearest up to rounding in the last digits.
void nearest_neighbours(const double* points, std::size_t n, std::size_t dim,
                        const std::vector<std::size_t>& queries, std::size_t k, std::size_t* out);

}  // namespace smote

#endif  // MSPCFIT_SIBLINGS_NEIGHBOURS_H
