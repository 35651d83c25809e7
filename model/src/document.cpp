// The model result document: 24 members in a fixed order, written as the
// host's json.dumps writes a mapping of lists and floats.
#include <cstddef>

#include "mspcfit/model/json_number.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::model {
namespace {

void append_key(std::string& out, const char* key, bool first = false) {
    if (!first) out += ", ";
    out += '"';
    out += key;
    out += "\": ";
}

void append_rounded(std::string& out, double value) { append_rounded3(out, value); }

// A flat list of rounded numbers.
void append_list(std::string& out, const Eigen::VectorXd& values) {
    out += '[';
    for (Eigen::Index j = 0; j < values.size(); ++j) {
        if (j) out += ", ";
        append_rounded(out, values[j]);
    }
    out += ']';
}

// A 1 x n row: a list holding one list.
void append_row(std::string& out, const Eigen::VectorXd& values) {
    out += '[';
    append_list(out, values);
    out += ']';
}

// A matrix as a list of its rows; an n x 0 matrix gives n empty lists.
void append_matrix(std::string& out, const Eigen::MatrixXd& matrix) {
    out += '[';
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        if (i) out += ", ";
        out += '[';
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            if (j) out += ", ";
            append_rounded(out, matrix(i, j));
        }
        out += ']';
    }
    out += ']';
}

// Minima and maxima keep the element type of the sample matrix.
void append_extremes(std::string& out, const Eigen::VectorXd& values, ElementKind kind) {
    if (kind == ElementKind::floating) {
        append_list(out, values);
        return;
    }
    out += '[';
    for (Eigen::Index j = 0; j < values.size(); ++j) {
        if (j) out += ", ";
        if (kind == ElementKind::boolean) {
            out += values[j] != 0.0 ? "true" : "false";
        } else {
            append_integral(out, values[j]);
        }
    }
    out += ']';
}

// A generous guess at the length, so the text is built without regrowth in
// the common case: a rounded number rarely needs more than ten characters.
std::size_t estimated_length(const MonitoringModel& model) {
    const auto n = std::size_t(model.feat_value.size());
    const auto kept = std::size_t(model.select_vec.cols());
    return 512 + 12 * (2 * n * n + n * kept + 16 * n);
}

}  // namespace

std::string write_document(const MonitoringModel& model, const std::string& k_text) {
    std::string out;
    out.reserve(estimated_length(model));
    out += '{';
    append_key(out, "Train_X_min", true);
    append_extremes(out, model.train_min, model.kind);
    append_key(out, "Train_X_max");
    append_extremes(out, model.train_max, model.kind);
    append_key(out, "Train_X_std");
    append_list(out, model.train_std);
    append_key(out, "Train_X_mean");
    append_list(out, model.train_mean);
    append_key(out, "Train_X_bais_max");
    append_row(out, model.bais_max);
    append_key(out, "Train_X_bais_min");
    append_row(out, model.bais_min);
    append_key(out, "Train_X_bais_mean");
    append_row(out, model.bais_mean);
    // The two Q limits are the only values written with all their digits.
    append_key(out, "QCUL_95");
    append_float(out, model.qcul_95);
    append_key(out, "QCUL_99");
    append_float(out, model.qcul_99);
    append_key(out, "QCUL_95_line");
    append_list(out, model.qcul_95_line);
    append_key(out, "QCUL_99_line");
    append_list(out, model.qcul_99_line);
    append_key(out, "T2CUL_95");
    append_rounded(out, model.t2cul_95);
    append_key(out, "T2CUL_99");
    append_rounded(out, model.t2cul_99);
    append_key(out, "T2CUL_95_line");
    append_list(out, model.t2cul_95_line);
    append_key(out, "T2CUL_99_line");
    append_list(out, model.t2cul_99_line);
    append_key(out, "Kesi_95");
    append_rounded(out, model.kesi_95);
    append_key(out, "Kesi_99");
    append_rounded(out, model.kesi_99);
    append_key(out, "Kesi_95_line");
    append_list(out, model.kesi_95_line);
    append_key(out, "Kesi_99_line");
    append_list(out, model.kesi_99_line);
    append_key(out, "COV");
    append_matrix(out, model.cov);
    append_key(out, "K");
    out += k_text;
    append_key(out, "featValue");
    append_list(out, model.feat_value);
    append_key(out, "featVec");
    append_matrix(out, model.feat_vec);
    append_key(out, "selectVec");
    append_matrix(out, model.select_vec);
    out += '}';
    return out;
}

}  // namespace mspcfit::model
