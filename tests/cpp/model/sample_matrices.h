// Sample matrices and bit comparisons shared by the model's tests.
#ifndef MSPCFIT_TESTS_MODEL_SAMPLE_MATRICES_H
#define MSPCFIT_TESTS_MODEL_SAMPLE_MATRICES_H

#include <Eigen/Dense>
#include <cstring>
#include <random>

#include "mspcfit/model/pca_model.h"

namespace mspcfit::model::test_data {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// m samples of n correlated columns: normal values times a random mixing
// matrix, column j scaled by j + 1 and offset by offset_step * j.
inline RowMajor correlated(Eigen::Index m, Eigen::Index n, unsigned seed, double offset_step) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd mixing(n, n);
    for (Eigen::Index i = 0; i < n * n; ++i) mixing(i) = normal(rng);
    Eigen::MatrixXd raw(m, n);
    for (Eigen::Index i = 0; i < m * n; ++i) raw(i) = normal(rng);
    Eigen::MatrixXd x = raw * mixing;
    for (Eigen::Index j = 0; j < n; ++j)
        x.col(j) = x.col(j) * double(j + 1) + Eigen::VectorXd::Constant(m, offset_step * double(j));
    return x;
}

inline MatrixView view(const RowMajor& x) {
    return MatrixView{x.data(), std::size_t(x.rows()), std::size_t(x.cols()),
                      ElementKind::floating};
}

// Whether two vectors or matrices hold the same doubles bit for bit.
template <typename Matrix>
bool same_bits(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * std::size_t(a.size())) == 0;
}

}  // namespace mspcfit::model::test_data

#endif  // MSPCFIT_TESTS_MODEL_SAMPLE_MATRICES_H
