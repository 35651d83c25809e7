#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "case_names.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::model {
namespace {

const std::vector<double> kWorked = {1, 1, 2, 3, 3, 2};

std::string worked_document(std::int64_t k, ElementKind kind, const std::string& k_text,
                            MonitoringModel* model_out = nullptr) {
    const MatrixView x{kWorked.data(), 3, 2, kind};
    const FitResult fit = fit_components(x);
    EXPECT_EQ(fit.status, FitStatus::ok);
    MonitoringModel model = build_model(fit.fit, x, k);
    std::string text = write_document(model, k_text);
    if (model_out) *model_out = model;
    return text;
}

// Cuts the number after `"key": ` out of `text`, leaves "#" in its place
// and returns the number's text.
std::string take_number(std::string& text, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    const auto start = text.find(marker);
    EXPECT_NE(start, std::string::npos) << key;
    const auto value = start + marker.size();
    const auto end = text.find(',', value);
    std::string number = text.substr(value, end - value);
    text.replace(value, end - value, "#");
    return number;
}

std::string sign(double v) { return v < 0 ? "-" : ""; }

TEST(Document, WorkedCaseText) {
    MonitoringModel model;
    std::string text = worked_document(1, ElementKind::integer, "1", &model);
    // The two Q limits carry all their digits (scipy: 2.8100728820879737, 4.939329822695065).
    EXPECT_NEAR(std::strtod(take_number(text, "QCUL_95").c_str(), nullptr), 2.8100728820879737,
                1e-12);
    EXPECT_NEAR(std::strtod(take_number(text, "QCUL_99").c_str(), nullptr), 4.939329822695065,
                1e-12);

    // Eigenvector signs are the solver's: read them off the model.
    const Eigen::MatrixXd& v = model.eigenvectors;
    const std::string v00 = sign(v(0, 0)) + "0.707", v01 = sign(v(0, 1)) + "0.707";
    const std::string v10 = sign(v(1, 0)) + "0.707", v11 = sign(v(1, 1)) + "0.707";
    const std::string want =
        "{\"Train_X_min\": [1, 1], \"Train_X_max\": [3, 3], \"Train_X_std\": [0.816, 0.816], "
        "\"Train_X_mean\": [2.0, 2.0], \"Train_X_bais_max\": [[0.5, 0.5]], "
        "\"Train_X_bais_min\": [[0.0, 0.0]], \"Train_X_bais_mean\": [[0.333, 0.333]], "
        "\"QCUL_95\": #, \"QCUL_99\": #, \"QCUL_95_line\": [1.133, 1.133], "
        "\"QCUL_99_line\": [1.387, 1.387], \"T2CUL_95\": 24.684, \"T2CUL_99\": 131.337, "
        "\"T2CUL_95_line\": [2.342, 2.342], \"T2CUL_99_line\": [5.402, 5.402], "
        "\"Kesi_95\": 1.076, \"Kesi_99\": 1.005, \"Kesi_95_line\": [0.489, 0.489], "
        "\"Kesi_99_line\": [0.472, 0.472], \"COV\": [[1.5, 0.75], [0.75, 1.5]], \"K\": 1, "
        "\"featValue\": [2.25, 0.75], \"featVec\": [[" +
        v00 + ", " + v01 + "], [" + v10 + ", " + v11 + "]], \"selectVec\": [[" + v00 + "], [" +
        v10 + "]]}";
    EXPECT_EQ(text, want);
}

TEST(Document, QLimitsAreWrittenUnrounded) {
    MonitoringModel model;
    std::string text = worked_document(1, ElementKind::floating, "1", &model);
    const std::string q95 = take_number(text, "QCUL_95");
    EXPECT_GT(q95.size(), 10u) << q95;
    EXPECT_EQ(std::strtod(q95.c_str(), nullptr), model.q_limit_95);  // round trip
}

TEST(Document, FloatingMatrixWritesExtremesAsFloats) {
    const std::string text = worked_document(1, ElementKind::floating, "1");
    EXPECT_EQ(text.rfind("{\"Train_X_min\": [1.0, 1.0], \"Train_X_max\": [3.0, 3.0], ", 0), 0u)
        << text;
}

TEST(Document, BooleanMatrixWritesExtremesAsBooleans) {
    const std::vector<double> values = {0, 1, 1, 1, 0, 0, 1, 0};
    const MatrixView x{values.data(), 4, 2, ElementKind::boolean};
    const FitResult fit = fit_components(x);
    ASSERT_EQ(fit.status, FitStatus::ok);
    const std::string text = write_document(build_model(fit.fit, x, 1), "1");
    EXPECT_EQ(text.rfind("{\"Train_X_min\": [false, false], \"Train_X_max\": [true, true], "
                         "\"Train_X_std\": [0.5, 0.5], \"Train_X_mean\": [0.5, 0.5], ",
                         0),
              0u)
        << text;
}

TEST(Document, IntegerExtremesGivenAsDigitsAreWrittenAsGiven) {
    // 2^53 + 1 has no double; the caller that holds the integers gives its digits.
    MonitoringModel model;
    worked_document(1, ElementKind::integer, "1", &model);
    model.exact_min = {"9007199254740993", "-9223372036854775808"};
    model.exact_max = {"18446744073709551615", "3"};
    const std::string want_head =
        "{\"Train_X_min\": [9007199254740993, -9223372036854775808], "
        "\"Train_X_max\": [18446744073709551615, 3], \"Train_X_std\": [0.816, 0.816], ";
    const std::string text = write_document(model, "1");
    EXPECT_EQ(text.rfind(want_head, 0), 0u) << text;
    EXPECT_EQ(document_length(model, "1"), text.size());
}

TEST(Document, NoComponentKept) {
    const std::string text = worked_document(0, ElementKind::integer, "0");
    const std::string tail = "\"K\": 0, \"featValue\": [2.25, 0.75]";
    EXPECT_NE(text.find(tail), std::string::npos);
    EXPECT_NE(text.find("\"selectVec\": [[], []]}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"T2CUL_95\": NaN, \"T2CUL_99\": NaN, \"T2CUL_95_line\": [NaN, NaN], "
                        "\"T2CUL_99_line\": [NaN, NaN], \"Kesi_95\": NaN, \"Kesi_99\": NaN, "
                        "\"Kesi_95_line\": [NaN, NaN], \"Kesi_99_line\": [NaN, NaN], "),
              std::string::npos)
        << text;
}

TEST(Document, AllComponentsKept) {
    const std::string text = worked_document(2, ElementKind::integer, "2");
    EXPECT_NE(text.find("\"QCUL_95\": NaN, \"QCUL_99\": NaN, \"QCUL_95_line\": [0.0, 0.0], "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Kesi_95\": NaN, \"Kesi_99\": NaN, \"Kesi_95_line\": [NaN, NaN], "
                        "\"Kesi_99_line\": [NaN, NaN], "),
              std::string::npos)
        << text;
}

TEST(Document, NegativeMeanRoundingToZeroKeepsItsSign) {
    // Column 0 has mean -0.0001: written as -0.0.
    const std::vector<double> values = {-1.0, 1, 1.0, 2, -0.0003, 4};
    const MatrixView x{values.data(), 3, 2, ElementKind::floating};
    const FitResult fit = fit_components(x);
    ASSERT_EQ(fit.status, FitStatus::ok);
    const std::string text = write_document(build_model(fit.fit, x, 1), "1");
    EXPECT_NE(text.find("\"Train_X_mean\": [-0.0, 2.333], "), std::string::npos) << text;
}

struct TwoStepCase {
    std::int64_t k;
    ElementKind kind;
    const char* k_text;
};

class TwoStep : public ::testing::TestWithParam<TwoStepCase> {};

// The text written into a buffer of the counted length is the document,
// and nothing is written past its end.
TEST_P(TwoStep, WritesTheDocumentIntoExactlyItsLength) {
    const TwoStepCase& c = GetParam();
    MonitoringModel model;
    const std::string want = worked_document(c.k, c.kind, c.k_text, &model);
    const std::size_t length = document_length(model, c.k_text);
    ASSERT_EQ(length, want.size());
    std::string buffer(length + 8, '#');
    write_document_into(model, c.k_text, buffer.data());
    EXPECT_EQ(buffer.substr(0, length), want);
    EXPECT_EQ(buffer.substr(length), "########");
}

INSTANTIATE_TEST_SUITE_P(Table, TwoStep,
                         ::testing::Values(TwoStepCase{1, ElementKind::integer, "1"},
                                           TwoStepCase{0, ElementKind::boolean, "false"},
                                           TwoStepCase{2, ElementKind::floating, "2"}),
                         case_names::named_by([](const TwoStepCase& c) {
                             return case_names::label("k", c.k_text, "kind",
                                                      static_cast<int>(c.kind));
                         }));

TEST(Document, NoColumns) {
    const double unused = 0;
    const MatrixView x{&unused, 3, 0, ElementKind::floating};
    const FitResult fit = fit_components(x);
    ASSERT_EQ(fit.status, FitStatus::ok);
    EXPECT_EQ(
        write_document(build_model(fit.fit, x, 0), "0"),
        "{\"Train_X_min\": [], \"Train_X_max\": [], \"Train_X_std\": [], \"Train_X_mean\": [], "
        "\"Train_X_bais_max\": [[]], \"Train_X_bais_min\": [[]], \"Train_X_bais_mean\": [[]], "
        "\"QCUL_95\": NaN, \"QCUL_99\": NaN, \"QCUL_95_line\": [], \"QCUL_99_line\": [], "
        "\"T2CUL_95\": NaN, \"T2CUL_99\": NaN, \"T2CUL_95_line\": [], \"T2CUL_99_line\": [], "
        "\"Kesi_95\": NaN, \"Kesi_99\": NaN, \"Kesi_95_line\": [], \"Kesi_99_line\": [], "
        "\"COV\": [], \"K\": 0, \"featValue\": [], \"featVec\": [], \"selectVec\": []}");
}

TEST(Document, KTextIsWrittenAsGiven) {
    const std::string text = worked_document(1, ElementKind::integer, "True");
    EXPECT_NE(text.find(", \"K\": True, \"featValue\": "), std::string::npos);
}

}  // namespace
}  // namespace mspcfit::model
