// Growing the smaller classes of a sample matrix with synthetic rows.
//
// Every class smaller than the largest is grown to the size of the largest.
// A synthetic row is base + gap * (neighbour - base): `base` a row of the
// class drawn at random, `neighbour` one of the (up to) five nearest rows of
// the same class, drawn at random, `gap` uniform in [0, 1). Distances are
// Euclidean over all columns after dividing each column by `scale`. A class
// of one row has no neighbour: its synthetic rows are copies of that row.
//
// The draws come from a 64-bit Mersenne Twister seeded with `seed`, turned into
// integers and doubles by our own rules (not the library's distributions, whose
// results differ between standard libraries), so a seed gives the same rows on
// every platform.
//
// Cost: per class of n rows a k-d tree, O(n p log n), and one neighbour query
// per distinct base row drawn; memory three copies of the class's scaled rows.
#ifndef MSPCFIT_SIBLINGS_OVERSAMPLE_H
#define MSPCFIT_SIBLINGS_OVERSAMPLE_H

#include <cstddef>
#include <cstdint>

namespace smote {

// Number of neighbours a synthetic row may be drawn towards.
constexpr std::size_t kNeighbours = 5;

// The number of synthetic rows that `oversample` writes for these labels:
// the sum over the non-empty classes of (largest class size - class size).
// Labels lie in [0, classes).
std::size_t synthetic_rows(const std::int64_t* labels, std::size_t n, std::size_t classes);

// Writes the synthetic rows into `out` (synthetic_rows(...) rows of `p` values,
// row-major), class 0 first, each class's rows in the order drawn.
// `data` holds n rows of p values, row-major; `labels` one class per row, in
// [0, classes); `scale` p positive finite column scales.
void oversample(const double* data, std::size_t n, std::size_t p, const std::int64_t* labels,
                std::size_t classes, const double* scale, std::uint64_t seed, double* out);

}  // namespace smote

#endif  // MSPCFIT_SIBLINGS_OVERSAMPLE_H
