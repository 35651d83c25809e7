#include "oversample.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "neighbours.h"

namespace smote {
namespace {

// Portable draws from the standard 64-bit Mersenne Twister.
class Draws {
  public:
    explicit Draws(std::uint64_t seed) : engine_(seed) {}

    // Uniform in [0, bound), bound > 0, by rejection so that no value is favoured.
    std::size_t below(std::size_t bound) {
        const std::uint64_t range = static_cast<std::uint64_t>(bound);
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t limit = max - max % range;
        std::uint64_t value = engine_();
        while (value >= limit) value = engine_();
        return static_cast<std::size_t>(value % range);
    }

    // Uniform in [0, 1) on the 2^53 grid of doubles.
    double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  private:
    std::mt19937_64 engine_;
};

std::vector<std::size_t> class_sizes(const std::int64_t* labels, std::size_t n,
                                     std::size_t classes) {
    std::vector<std::size_t> sizes(classes, 0);
    for (std::size_t i = 0; i < n; ++i) ++sizes[static_cast<std::size_t>(labels[i])];
    return sizes;
}

// The rows of one class, by their position in the data.
std::vector<std::vector<std::size_t>> class_members(const std::int64_t* labels, std::size_t n,
                                                    const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::size_t>> members(sizes.size());
    for (std::size_t c = 0; c < sizes.size(); ++c) members[c].reserve(sizes[c]);
    for (std::size_t i = 0; i < n; ++i) members[static_cast<std::size_t>(labels[i])].push_back(i);
    return members;
}

void copy_row(const double* data, std::size_t p, std::size_t row, std::size_t count, double*& out) {
    for (std::size_t s = 0; s < count; ++s, out += p) std::copy_n(data + row * p, p, out);
}

// One synthetic row to be made: base row, which of its neighbours, where on
// the segment between them.
struct Draw {
    std::size_t base;
    std::size_t slot;
    double gap;
};

// Writes `count` interpolated rows for the class `members` (at least two rows).
// All draws are made first, so that the neighbours of every base row drawn can
// be searched together.
void interpolate_class(const double* data, std::size_t p, const std::vector<std::size_t>& members,
                       const double* scale, std::size_t count, Draws& draws, double*& out) {
    const std::size_t n = members.size();
    const std::size_t k = std::min(kNeighbours, n - 1);
    std::vector<Draw> plan(count);
    for (Draw& draw : plan) {
        draw.base = draws.below(n);
        draw.slot = draws.below(k);
        draw.gap = draws.unit();
    }

    // The distinct base rows, and for each class row its place among them.
    constexpr std::size_t kUnused = static_cast<std::size_t>(-1);
    std::vector<std::size_t> place(n, kUnused);
    for (const Draw& draw : plan) place[draw.base] = 0;
    std::vector<std::size_t> bases;
    for (std::size_t i = 0; i < n; ++i) {
        if (place[i] != kUnused) {
            place[i] = bases.size();
            bases.push_back(i);
        }
    }

    std::vector<double> scaled(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = data + members[i] * p;
        for (std::size_t d = 0; d < p; ++d) scaled[i * p + d] = row[d] / scale[d];
    }
    std::vector<std::size_t> neighbours(bases.size() * k);
    nearest_neighbours(scaled.data(), n, p, bases, k, neighbours.data());

    for (const Draw& draw : plan) {
        const std::size_t other = neighbours[place[draw.base] * k + draw.slot];
        const double* from = data + members[draw.base] * p;
        const double* to = data + members[other] * p;
        for (std::size_t d = 0; d < p; ++d) out[d] = from[d] + draw.gap * (to[d] - from[d]);
        out += p;
    }
}

}  // namespace

std::size_t synthetic_rows(const std::int64_t* labels, std::size_t n, std::size_t classes) {
    const std::vector<std::size_t> sizes = class_sizes(labels, n, classes);
    const std::size_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    std::size_t rows = 0;
    for (std::size_t size : sizes) {
        if (size > 0) rows += largest - size;
    }
    return rows;
}

void oversample(const double* data, std::size_t n, std::size_t p, const std::int64_t* labels,
                std::size_t classes, const double* scale, std::uint64_t seed, double* out) {
    const std::vector<std::size_t> sizes = class_sizes(labels, n, classes);
    if (sizes.empty()) return;
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    const std::vector<std::vector<std::size_t>> members = class_members(labels, n, sizes);
    Draws draws(seed);
    for (std::size_t c = 0; c < classes; ++c) {
        const std::size_t size = sizes[c];
        if (size == 0 || size == largest) continue;
        if (size == 1) {
            copy_row(data, p, members[c][0], largest - 1, out);
        } else {
            interpolate_class(data, p, members[c], scale, largest - size, draws, out);
        }
    }
}

}  // namespace smote
