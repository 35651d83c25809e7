// The model core's vectors and matrices as the bytes that mspcmon's Python
// half reads with numpy.frombuffer (row-major float64), and back; and the
// tuple by which a fitted model reaches the Python half.
#ifndef MSPCFIT_MONITOR_MODEL_BYTES_H
#define MSPCFIT_MONITOR_MODEL_BYTES_H

// clang-format off
#include "mspcfit/cpython/pyutil.h"  // Python.h first
// clang-format on

#include <Eigen/Dense>
#include <cstddef>
#include <string>

#include "mspcfit/model/pca_model.h"

namespace mspcmon::bytes {

// Bytes of `count` doubles.
PyObject* doubles_bytes(const double* data, std::size_t count);
PyObject* vector_bytes(const Eigen::VectorXd& vector);

// A column-major Eigen matrix as row-major bytes.
PyObject* matrix_bytes(const Eigen::MatrixXd& matrix);

// `object` (bytes or another buffer) read as `count` doubles into `out`;
// false with ValueError naming `what` when its size differs.
bool read_vector(PyObject* object, Eigen::Index count, const char* what, Eigen::VectorXd& out);
// The same as a rows x cols row-major matrix.
bool read_matrix(PyObject* object, Eigen::Index rows, Eigen::Index cols, const char* what,
                 Eigen::MatrixXd& out);

// (document, m, mean, std, eigenvalues, loadings, cov, limits): the text
// of the model's document, the training rows and the unrounded model
// (limits the six document limits Q 95, Q 99, T2 95, T2 99, phi 95, phi 99).
PyObject* fitted_tuple(const std::string& document, std::size_t rows,
                       const mspcfit::model::MonitoringModel& built);

}  // namespace mspcmon::bytes

#endif  // MSPCFIT_MONITOR_MODEL_BYTES_H
