// The symmetric tridiagonal eigenproblem by divide and conquer on the fit's
// threads (tridiagonal_eigen in lapack.h).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

#include "lapack.h"
#include "mspcfit/model/parallel.h"

#if defined(MSPCFIT_HAVE_LAPACK)
#include "lapack_routines.h"
#endif

namespace mspcfit::model::detail {

#if defined(MSPCFIT_HAVE_LAPACK)

namespace {

// The most rows of a leaf of the tree: a leaf goes whole to dstedc on one
// thread, which divides it further on its own.
constexpr int kLeaf = 128;
// The pieces of a merge, each fixed by the merge's sizes: roots of the
// secular equation, rows of the updated z, and columns of the new
// eigenvectors (with their two products) per unit of work.
constexpr int kRootChunk = 32;
constexpr int kRowChunk = 64;
constexpr int kMergeColumns = 64;
// Rows of the eigenvector matrix per unit of the final column permutation.
constexpr int kPermuteRows = 256;
constexpr int kMinusOne = -1, kNoBand = 0;

// Rows [start, start + size) of T.
struct Node {
    int start = 0, size = 0;
};

// One unreduced block of T (its off-diagonals all above the split
// threshold). A block of more than kLeaf rows is scaled to max-norm 1 and
// cut into a tree: levels[0] the leaves, levels.back() the block itself;
// each node above the leaves is the union of nodes 2i and 2i + 1 below it,
// the first of them floor(size / 2) rows long.
struct Block {
    Node rows;
    double scale = 1.0;
    std::vector<std::vector<Node>> levels;
};

// The unreduced blocks of T, split where dstedc splits: |e[i]| at most
// eps sqrt|d[i]| sqrt|d[i + 1]|, judged on the unscaled values.
std::vector<Block> unreduced_blocks(int n, const double* d, const double* e) {
    const double eps = dlamch_("E", 1);
    std::vector<Block> blocks;
    int start = 0;
    while (start < n) {
        int finish = start;
        while (finish + 1 < n && std::abs(e[finish]) > eps * std::sqrt(std::abs(d[finish])) *
                                                           std::sqrt(std::abs(d[finish + 1])))
            ++finish;
        Block b;
        b.rows = Node{start, finish - start + 1};
        blocks.push_back(b);
        start = finish + 1;
    }
    return blocks;
}

// The tree of a block: halved level by level until every node holds at most
// kLeaf rows, as dlaed0 halves (sizes at one level differ by one at most).
void build_tree(Block& b) {
    std::vector<std::vector<Node>> top_down{{b.rows}};
    while (top_down.back().front().size > kLeaf || top_down.back().back().size > kLeaf) {
        std::vector<Node> below;
        for (const Node& node : top_down.back()) {
            const int first = node.size / 2;
            below.push_back(Node{node.start, first});
            below.push_back(Node{node.start + first, node.size - first});
        }
        top_down.push_back(std::move(below));
    }
    b.levels.assign(top_down.rbegin(), top_down.rend());
}

// One rank-one merge of two solved halves, T = diag(Q1, Q2) (D + rho z z^T)
// diag(Q1, Q2)^T, on rows [start, start + size) of d, Z and indxq (dlaed1).
struct Merge {
    Node node;
    int first = 0;         // rows of the first half
    double rho = 0;        // the torn off-diagonal; |2 rho| after the deflation
    int kept = 0;          // K: the eigenvalues left to the secular equation
    int types[4] = {};     // dlaed2's column counts: upper, dense, lower, deflated
    double* q2 = nullptr;  // the kept vectors, compressed (dlaed2): size^2 values
    std::vector<double> z, poles, w, updated;
    std::vector<int> indx, indxc, indxp, coltyp;
};

// dlaed2: z from the last row of Q1 and the first row of Q2, deflation,
// the kept vectors into q2, the deflated ones (and eigenvalues) to the end
// of the node. One thread; O(size^2) copies.
bool deflate(Merge& m, double* d, double* z_matrix, int ldz, int* indxq) {
    const int n = m.node.size, s = m.node.start, n1 = m.first;
    double* q = z_matrix + s + std::size_t(s) * ldz;
    m.z.resize(std::size_t(n));
    m.poles.resize(std::size_t(n));
    m.w.resize(std::size_t(n));
    m.indx.resize(std::size_t(n));
    m.indxc.resize(std::size_t(n));
    m.indxp.resize(std::size_t(n));
    m.coltyp.resize(std::size_t(n));
    for (int j = 0; j < n1; ++j) m.z[std::size_t(j)] = q[n1 - 1 + std::size_t(j) * ldz];
    for (int j = n1; j < n; ++j) m.z[std::size_t(j)] = q[n1 + std::size_t(j) * ldz];
    int info = 0;
    dlaed2_(&m.kept, &n, &n1, d + s, q, &ldz, indxq + s, &m.rho, m.z.data(), m.poles.data(),
            m.w.data(), m.q2, m.indx.data(), m.indxc.data(), m.indxp.data(), m.coltyp.data(),
            &info);
    if (info != 0) return false;
    if (m.kept > 0) std::copy(m.coltyp.begin(), m.coltyp.begin() + 4, m.types);
    if (m.kept >= 3) m.updated.resize(std::size_t(m.kept));
    return true;
}

// Roots [j0, j1) of the secular equation (dlaed4): the new eigenvalues into
// d, the differences poles - root into the first K rows of column j.
bool solve_roots(Merge& m, int j0, int j1, double* d, double* z_matrix, int ldz) {
    const int s = m.node.start;
    double* q = z_matrix + s + std::size_t(s) * ldz;
    for (int j = j0; j < j1; ++j) {
        const int root = j + 1;
        int info = 0;
        dlaed4_(&m.kept, &root, m.poles.data(), m.w.data(), q + std::size_t(j) * ldz, &m.rho,
                d + s + j, &info);
        if (info != 0) return false;
    }
    return true;
}

// Rows [i0, i1) of z recomputed from the roots (Gu and Eisenstat), which
// keeps the eigenvectors orthogonal: w_i = (sign of the old w_i) sqrt(-prod)
// with the product over the roots j of delta(i, j) / (pole_i - pole_j)
// (delta(i, i) alone for j = i), taken in the order of dlaed3, j ascending.
void update_z(Merge& m, int i0, int i1, const double* z_matrix, int ldz) {
    const int s = m.node.start, k = m.kept;
    const double* q = z_matrix + s + std::size_t(s) * ldz;
    const double* poles = m.poles.data();
    double* u = m.updated.data();
    for (int i = i0; i < i1; ++i) u[i] = q[i + std::size_t(i) * ldz];
    for (int j = 0; j < k; ++j) {
        const double* delta = q + std::size_t(j) * ldz;
        const double pole = poles[j];
        for (int i = i0; i < i1; ++i)
            if (i != j) u[i] = u[i] * (delta[i] / (poles[i] - pole));
    }
    for (int i = i0; i < i1; ++i) u[i] = std::copysign(std::sqrt(-u[i]), m.w[std::size_t(i)]);
}

// Columns [j0, j1) of the merged eigenvectors: the unit eigenvectors of the
// rank-one system (rows put back from the deflation's sorted order into
// dlaed2's grouped order, indxc), then multiplied by the kept vectors of the
// two halves, each half by its own product (dlaed3's two dgemms, on this
// block of columns). Reads and writes these columns only.
void merged_vectors(const Merge& m, int j0, int j1, double* z_matrix, int ldz) {
    const int s = m.node.start, n = m.node.size, n1 = m.first, n2 = n - n1, k = m.kept;
    const int cols = j1 - j0;
    double* q = z_matrix + s + std::size_t(s) * ldz;
    std::vector<double> small(std::size_t(k) * std::size_t(cols)),
        ratio(static_cast<std::size_t>(k));
    for (int c = 0; c < cols; ++c) {
        const double* delta = q + std::size_t(j0 + c) * ldz;
        double* v = small.data() + std::size_t(c) * std::size_t(k);
        if (k == 1) {
            v[0] = delta[0];
        } else if (k == 2) {  // dlaed4 returns these two vectors whole
            v[0] = delta[m.indxc[0] - 1];
            v[1] = delta[m.indxc[1] - 1];
        } else {
            for (int i = 0; i < k; ++i)
                ratio[std::size_t(i)] = m.updated[std::size_t(i)] / delta[i];
            const double norm = dnrm2_(&k, ratio.data(), &kOne);
            for (int i = 0; i < k; ++i)
                v[i] = ratio[std::size_t(m.indxc[std::size_t(i)] - 1)] / norm;
        }
    }
    const int upper = m.types[0] + m.types[1], lower = m.types[1] + m.types[2];
    double* top = q + std::size_t(j0) * ldz;
    if (upper > 0) {
        dgemm_("N", "N", &n1, &cols, &upper, &kPlus, m.q2, &n1, small.data(), &k, &kZero, top, &ldz,
               1, 1);
    } else {
        for (int c = 0; c < cols; ++c) std::fill_n(top + std::size_t(c) * ldz, n1, 0.0);
    }
    double* bottom = top + n1;
    if (lower > 0) {
        dgemm_("N", "N", &n2, &cols, &lower, &kPlus, m.q2 + std::size_t(n1) * upper, &n2,
               small.data() + m.types[0], &k, &kZero, bottom, &ldz, 1, 1);
    } else {
        for (int c = 0; c < cols; ++c) std::fill_n(bottom + std::size_t(c) * ldz, n2, 0.0);
    }
}

// A unit of one phase of a level of merges: indices [first, last) (roots,
// rows or columns) of merge `merge`.
struct Unit {
    std::size_t merge;
    int first, last;
};

// The units of a phase: the first K indices of every merge with K at least
// `least_kept`, in pieces of `chunk`.
std::vector<Unit> pieces(const std::vector<Merge>& merges, int chunk, int least_kept) {
    std::vector<Unit> units;
    for (std::size_t m = 0; m < merges.size(); ++m) {
        const int k = merges[m].kept;
        if (k < least_kept) continue;
        for (int j = 0; j < k; j += chunk) units.push_back(Unit{m, j, std::min(k, j + chunk)});
    }
    return units;
}

// One level of merges, side by side: the deflations one merge a unit, then
// the roots, z and the vectors in pieces fixed by each merge's sizes, so
// that every value meets the same operations whatever the thread count.
bool merge_level(Team& team, std::vector<Merge>& merges, double* d, double* z, int ldz,
                 int* indxq) {
    // The compressed copies of the level in one allocation by the calling
    // thread, released whole when the level ends: asked for one by one by
    // the team's threads, they stay with those threads' heaps after (0.5 n^2
    // more resident at n = 2000).
    std::size_t values = 0;
    for (const Merge& m : merges) values += std::size_t(m.node.size) * std::size_t(m.node.size);
    const std::unique_ptr<double[]> space(new double[values]);
    values = 0;
    for (Merge& m : merges) {
        m.q2 = space.get() + values;
        values += std::size_t(m.node.size) * std::size_t(m.node.size);
    }
    std::atomic<bool> failed{false};
    team.run(merges.size(), [&](std::size_t m) {
        if (!deflate(merges[m], d, z, ldz, indxq)) failed = true;
    });
    if (failed) return false;
    const std::vector<Unit> roots = pieces(merges, kRootChunk, 1);
    team.run(roots.size(), [&](std::size_t u) {
        if (!solve_roots(merges[roots[u].merge], roots[u].first, roots[u].last, d, z, ldz))
            failed = true;
    });
    if (failed) return false;
    const std::vector<Unit> rows = pieces(merges, kRowChunk, 3);
    team.run(rows.size(), [&](std::size_t u) {
        update_z(merges[rows[u].merge], rows[u].first, rows[u].last, z, ldz);
    });
    const std::vector<Unit> columns = pieces(merges, kMergeColumns, 1);
    team.run(columns.size(), [&](std::size_t u) {
        merged_vectors(merges[columns[u].merge], columns[u].first, columns[u].last, z, ldz);
    });
    // dlaed1's last step: indxq sorts the merged eigenvalues (the K new
    // ones ascending, the deflated ones descending).
    for (Merge& m : merges) {
        const int s = m.node.start, n = m.node.size, rest = n - m.kept;
        int* perm = indxq + s;
        if (m.kept > 0) {
            dlamrg_(&m.kept, &rest, d + s, &kOne, &kMinusOne, perm);
        } else {
            std::iota(perm, perm + n, 1);
        }
    }
    return true;
}

// The leaves of every tree and the blocks too small for one, each by dstedc
// on one thread with its own workspace; a 1 x 1 block is its own answer.
bool solve_leaves(Team& team, const std::vector<Node>& leaves, double* d, double* e, double* z,
                  int ldz, int* indxq) {
    std::atomic<bool> failed{false};
    team.run(leaves.size(), [&](std::size_t u) {
        const Node leaf = leaves[u];
        double* block = z + leaf.start + std::size_t(leaf.start) * ldz;
        std::iota(indxq + leaf.start, indxq + leaf.start + leaf.size, 1);
        if (leaf.size == 1) {
            block[0] = 1.0;
            return;
        }
        int info = 0, query = -1, iwork_size = 0;
        double work_size = 0;
        dstedc_("I", &leaf.size, d + leaf.start, e + leaf.start, block, &ldz, &work_size, &query,
                &iwork_size, &query, &info, 1);
        if (info != 0) {
            failed = true;
            return;
        }
        const int lwork = std::max(1, int(work_size)), liwork = std::max(1, iwork_size);
        std::vector<double> work(static_cast<std::size_t>(lwork));
        std::vector<int> iwork(static_cast<std::size_t>(liwork));
        dstedc_("I", &leaf.size, d + leaf.start, e + leaf.start, block, &ldz, work.data(), &lwork,
                iwork.data(), &liwork, &info, 1);
        if (info != 0) failed = true;
    });
    return !failed;
}

// dlascl of the n values x from `from` to `to`.
void rescale(double* x, int n, double from, double to) {
    int info = 0;
    dlascl_("G", &kNoBand, &kNoBand, &from, &to, &n, &kOne, x, &n, &info, 1);
}

// Column j of z becomes column source[j], for j = 0 .. n - 1, in place:
// cycle by cycle within row pieces of kPermuteRows, each piece by one
// thread.
void permute_columns(Team& team, int n, const std::vector<int>& source, double* z, int ldz) {
    std::vector<std::vector<int>> cycles;
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (int start = 0; start < n; ++start) {
        if (seen[std::size_t(start)] || source[std::size_t(start)] == start) continue;
        std::vector<int> cycle;
        for (int j = start; !seen[std::size_t(j)]; j = source[std::size_t(j)]) {
            seen[std::size_t(j)] = true;
            cycle.push_back(j);
        }
        cycles.push_back(std::move(cycle));
    }
    if (cycles.empty()) return;
    const int pieces = (n + kPermuteRows - 1) / kPermuteRows;
    team.run(std::size_t(pieces), [&](std::size_t p) {
        const int r0 = int(p) * kPermuteRows, rows = std::min(kPermuteRows, n - r0);
        std::vector<double> held(static_cast<std::size_t>(rows));
        for (const std::vector<int>& cycle : cycles) {
            double* first = z + r0 + std::size_t(cycle[0]) * ldz;
            std::copy_n(first, rows, held.begin());
            for (std::size_t c = 0; c + 1 < cycle.size(); ++c)
                std::copy_n(z + r0 + std::size_t(cycle[c + 1]) * ldz, rows,
                            z + r0 + std::size_t(cycle[c]) * ldz);
            std::copy_n(held.begin(), rows, z + r0 + std::size_t(cycle.back()) * ldz);
        }
    });
}

}  // namespace

bool tridiagonal_eigen(Eigen::VectorXd& diagonal, Eigen::VectorXd& off, Eigen::MatrixXd& vectors,
                       unsigned threads) {
    const Eigen::Index order = diagonal.size();
    if (order == 0 || order > kMaxLapackOrder || off.size() + 1 < order) return false;
    single_threaded();
    const int n = int(order);
    double* d = diagonal.data();
    double* e = off.data();
    vectors.resize(order, order);
    double* z = vectors.data();
    std::vector<int> indxq(static_cast<std::size_t>(n));

    // Split, scale and tear: each cut of a tree takes |e| from the two
    // diagonal entries beside it and leaves rho = e to its merge (dlaed0).
    std::vector<Block> blocks = unreduced_blocks(n, d, e);
    std::vector<Node> leaves;
    std::size_t levels = 0;
    for (Block& b : blocks) {
        if (b.rows.size <= kLeaf) {
            leaves.push_back(b.rows);
            continue;
        }
        b.scale = dlanst_("M", &b.rows.size, d + b.rows.start, e + b.rows.start, 1);
        const int cuts = b.rows.size - 1;
        rescale(d + b.rows.start, b.rows.size, b.scale, 1.0);
        rescale(e + b.rows.start, cuts, b.scale, 1.0);
        build_tree(b);
        for (std::size_t level = 1; level < b.levels.size(); ++level)
            for (std::size_t i = 0; i < b.levels[level].size(); ++i) {
                const int cut =
                    b.levels[level - 1][2 * i].start + b.levels[level - 1][2 * i].size - 1;
                d[cut] -= std::abs(e[cut]);
                d[cut + 1] -= std::abs(e[cut]);
            }
        leaves.insert(leaves.end(), b.levels[0].begin(), b.levels[0].end());
        levels = std::max(levels, b.levels.size());
    }
    // The torn off-diagonals, before dstedc overwrites e.
    const std::vector<double> torn(e, e + (n - 1));

    Team team(worker_count(threads, std::max(leaves.size(), std::size_t(n / kMergeColumns))));
    // The merges read the vectors of the halves beside their zero blocks.
    team.run(std::size_t(n), [&](std::size_t j) { vectors.col(Eigen::Index(j)).setZero(); });
    if (!solve_leaves(team, leaves, d, e, z, n, indxq.data())) return false;

    // The merges, level by level, the levels of all trees side by side.
    for (std::size_t level = 1; level < levels; ++level) {
        std::vector<Merge> merges;
        for (const Block& b : blocks) {
            if (level >= b.levels.size()) continue;
            for (std::size_t i = 0; i < b.levels[level].size(); ++i) {
                Merge m;
                m.node = b.levels[level][i];
                m.first = b.levels[level - 1][2 * i].size;
                m.rho = torn[std::size_t(m.node.start + m.first - 1)];
                merges.push_back(std::move(m));
            }
        }
        if (!merge_level(team, merges, d, z, n, indxq.data())) return false;
    }

    // The eigenvalues of each tree scaled back; all of them in ascending
    // order, equal ones in the order of their blocks and, within a block,
    // of its last merge.
    std::vector<int> source(static_cast<std::size_t>(n));
    for (const Block& b : blocks) {
        const int s = b.rows.start;
        for (int i = 0; i < b.rows.size; ++i)
            source[std::size_t(s + i)] = s + indxq[std::size_t(s + i)] - 1;
        if (!b.levels.empty()) rescale(d + s, b.rows.size, 1.0, b.scale);
    }
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(d[i])) return false;
    std::vector<int> sorted(static_cast<std::size_t>(n));
    std::iota(sorted.begin(), sorted.end(), 0);
    std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
        return d[source[std::size_t(a)]] < d[source[std::size_t(b)]];
    });
    for (int& p : sorted) p = source[std::size_t(p)];
    const Eigen::VectorXd unsorted = diagonal;
    for (int i = 0; i < n; ++i) d[i] = unsorted[sorted[std::size_t(i)]];
    permute_columns(team, n, sorted, z, n);
    return true;
}

#else

bool tridiagonal_eigen(Eigen::VectorXd&, Eigen::VectorXd&, Eigen::MatrixXd&, unsigned) {
    return false;
}

#endif

}  // namespace mspcfit::model::detail
