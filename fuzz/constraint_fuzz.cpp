// The constraint compiler and its evaluator: any text either compiles or is
// refused with a reason, and a compiled condition evaluates on instants that
// hold ordinary values, zeros, NaN and infinities without fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mspcfit/service/cleaning_constraint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> points = {"P1", "P2", "a b", "", "[x", "\xc3\xa9"};
    const double inf = std::numeric_limits<double>::infinity();
    static const std::vector<std::vector<double>> columns = {
        {0.0, 1.0, -1.0, NAN, 1e308, -5.0},   {0.0, 0.0, 3.5, 2.0, 1e308, inf},
        {-0.0, 2.0, NAN, -inf, -1e-300, 7.0}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
        {5.0, -5.0, 0.5, inf, NAN, 0.0},      {2.0, 4.0, 8.0, 16.0, 32.0, 64.0}};

    mspcfit::service::ConstraintLimits limits;
    limits.max_depth = 32;
    const auto compiled = mspcfit::service::Constraint::compile(text, points, limits);
    if (!compiled.ok) {
        FUZZ_CHECK(!compiled.reason.empty(), "a refusal gives a reason");
        return 0;
    }
    // Compiling again gives the same answers: nothing is kept between calls.
    const auto twice = mspcfit::service::Constraint::compile(text, points, limits);
    FUZZ_CHECK(twice.ok, "the same text compiles twice");
    for (std::size_t row = 0; row < columns[0].size(); ++row)
        FUZZ_CHECK(compiled.constraint.holds(columns, row) == twice.constraint.holds(columns, row),
                   "the same answer");
    return 0;
}
