// LAPACK's dsyevr with Debian's OpenBLAS (LP64: 32-bit Fortran integers).
//
// OpenBLAS keeps one process-wide thread count, and its threaded level-2
// kernels (the tridiagonal reduction's symmetric products, the reflectors'
// back-transformation) sum in an order that depends on that count: the same
// matrix gives eigenvalues differing in the last bit between 1, 2 and 7
// threads. The count is therefore pinned to 1 before every call, which keeps
// the fit's results independent of its thread count and never puts more
// threads to work than the fit was given. numpy and scipy bring their own
// OpenBLAS copies (separate libraries, loaded locally to their extension
// modules); this one is ours alone.
#include "lapack_eigen.h"

#include <cstddef>
#include <limits>
#include <vector>

#if defined(MSPCFIT_HAVE_LAPACK)
extern "C" {
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
void openblas_set_num_threads(int threads);
}
#endif

namespace mspcfit::model::detail {

#if defined(MSPCFIT_HAVE_LAPACK)

bool lapack_available() { return true; }

bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors) {
    // The driver indexes n x n storage with Fortran integers.
    constexpr Eigen::Index kMaxOrder = 46340;  // 46340^2 < 2^31
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxOrder || a.cols() != order) return false;
    const int n = int(order);
    openblas_set_num_threads(1);

    Eigen::MatrixXd work_matrix = a;  // destroyed by the driver
    values.resize(order);
    vectors.resize(order, order);
    std::vector<int> support(2 * std::size_t(n));
    const double vl = 0, vu = 0;
    const int il = 0, iu = 0;
    // The safe minimum: eigenvalues to full accuracy.
    const double abstol = std::numeric_limits<double>::min();
    int found = 0, info = 0;

    double work_size = 0;
    int iwork_size = 0;
    int query = -1;
    dsyevr_("V", "A", "L", &n, work_matrix.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            values.data(), vectors.data(), &n, support.data(), &work_size, &query, &iwork_size,
            &query, &info, 1, 1, 1);
    if (info != 0) return false;
    const int lwork = int(work_size);
    const int liwork = iwork_size;
    std::vector<double> work(std::size_t(lwork > 1 ? lwork : 1));
    std::vector<int> iwork(std::size_t(liwork > 1 ? liwork : 1));
    dsyevr_("V", "A", "L", &n, work_matrix.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            values.data(), vectors.data(), &n, support.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info, 1, 1, 1);
    return info == 0 && found == n;
}

#else

bool lapack_available() { return false; }

bool lapack_symmetric_eigen(const Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::MatrixXd&) {
    return false;
}

#endif

}  // namespace mspcfit::model::detail
