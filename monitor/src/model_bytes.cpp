// The model core's arrays as bytes for the Python half, and back.
#include "model_bytes.h"

namespace mspcmon::bytes {

using mspcfit::py::Ref;

PyObject* doubles_bytes(const double* data, std::size_t count) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                     static_cast<Py_ssize_t>(count * sizeof(double)));
}

PyObject* vector_bytes(const Eigen::VectorXd& vector) {
    return doubles_bytes(vector.data(), static_cast<std::size_t>(vector.size()));
}

PyObject* matrix_bytes(const Eigen::MatrixXd& matrix) {
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = matrix;
    return doubles_bytes(rows.data(), static_cast<std::size_t>(rows.size()));
}

namespace {

// `object`'s bytes, which must hold exactly `count` doubles.
bool read_doubles(PyObject* object, Eigen::Index count, const char* what,
                  mspcfit::py::BufferView& buffer) {
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS)) return false;
    const Py_ssize_t expected = static_cast<Py_ssize_t>(count) * Py_ssize_t(sizeof(double));
    if (buffer.get().len != expected) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd bytes, expected %zd doubles", what,
                     buffer.get().len, static_cast<Py_ssize_t>(count));
        return false;
    }
    return true;
}

}  // namespace

bool read_vector(PyObject* object, Eigen::Index count, const char* what, Eigen::VectorXd& out) {
    mspcfit::py::BufferView buffer;
    if (!read_doubles(object, count, what, buffer)) return false;
    out = Eigen::Map<const Eigen::VectorXd>(static_cast<const double*>(buffer.get().buf), count);
    return true;
}

bool read_matrix(PyObject* object, Eigen::Index rows, Eigen::Index cols, const char* what,
                 Eigen::MatrixXd& out) {
    mspcfit::py::BufferView buffer;
    if (!read_doubles(object, rows * cols, what, buffer)) return false;
    out = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        static_cast<const double*>(buffer.get().buf), rows, cols);
    return true;
}

PyObject* fitted_tuple(const std::string& text, std::size_t rows,
                       const mspcfit::model::MonitoringModel& built) {
    Ref document(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!document) return nullptr;
    Ref mean(vector_bytes(built.train_mean));
    if (!mean) return nullptr;
    Ref std_dev(vector_bytes(built.train_std));
    if (!std_dev) return nullptr;
    Ref eigenvalues(vector_bytes(built.eigenvalues));
    if (!eigenvalues) return nullptr;
    Ref loadings(matrix_bytes(built.loadings));
    if (!loadings) return nullptr;
    Ref cov(matrix_bytes(built.cov));
    if (!cov) return nullptr;
    Ref limits(Py_BuildValue("(dddddd)", built.q_limit_95, built.q_limit_99, built.t2_limit_95,
                             built.t2_limit_99, built.combined_limit_95, built.combined_limit_99));
    if (!limits) return nullptr;
    return Py_BuildValue("(OnOOOOOO)", document.get(), static_cast<Py_ssize_t>(rows), mean.get(),
                         std_dev.get(), eigenvalues.get(), loadings.get(), cov.get(), limits.get());
}

}  // namespace mspcmon::bytes
