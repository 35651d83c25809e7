// The constraint language of the cleaning endpoint: a condition over the points of one
// sampling instant, e.g. "[P1]>0 and [P1]<100  and ([P2]*2 <= [P3] or not [P4]==1)".
//
// Operators from the loosest to the tightest binding: "or"; "and"; "not"; the comparisons
// OP (one per comparison, no chains); "+" and "-"; "*" and "/"; the signs "-" and "+".
// Operands are numbers (123, 0.5, 1e-3), point references "[name]" (the name exactly as in
// ItemsInfo, up to the first "]") and parenthesised expressions; "()" is a condition that is
// always true. "and", "or" and "not" take conditions, OP and arithmetic take numbers, and the
// whole text must be a condition.
//
// OP is one of == != > < >= <=, each read with all equals signs that follow it, because the
// training module doubles every "=" it is given: "=", "==" and "====" all mean equal, "!=" and
// "!==" unequal, ">=" and ">==" at least. Words are case-insensitive. Arithmetic is IEEE double
// arithmetic (x/0 is infinite, comparisons with NaN are false except "!="). The text is
// compiled once into a postfix program and evaluated per instant without recursion; it is
// never handed to any other interpreter.
#ifndef MSPCFIT_SERVICE_CLEANING_CONSTRAINT_H
#define MSPCFIT_SERVICE_CLEANING_CONSTRAINT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::service {

struct ConstraintLimits {
    std::size_t max_bytes = 64u << 10;  // the constraint text
    std::size_t max_depth = 64;         // nesting of parentheses, "not" and signs
};

class Constraint {
  public:
    // A compiled constraint, or the one-line reason with the character position (1-based)
    // where it cannot be read.
    struct Compiled;

    // Compiles `text` against the point names; a reference to a name not in `points` is an
    // error. Cost: linear in the text (names looked up by exact match).
    static Compiled compile(std::string_view text, const std::vector<std::string>& points,
                            const ConstraintLimits& limits = {});

    // Whether the condition holds at instant `row`, where columns[j][row] is the value of
    // point j. Cost: linear in the program. Not for concurrent use of one object.
    bool holds(const std::vector<std::vector<double>>& columns, std::size_t row) const;

    // Instructions of the compiled program: the cost of one holds().
    std::size_t size() const { return program_.size(); }

    enum class Op {
        kNumber,
        kPoint,
        kAdd,
        kSub,
        kMul,
        kDiv,
        kNeg,
        kEq,
        kNe,
        kGt,
        kGe,
        kLt,
        kLe,
        kAnd,
        kOr,
        kNot
    };
    struct Instruction {
        Op op;
        double number = 0.0;    // kNumber
        std::size_t point = 0;  // kPoint
    };

  private:
    friend class ConstraintParser;
    std::vector<Instruction> program_;
    mutable std::vector<double> stack_;
};

struct Constraint::Compiled {
    bool ok = false;
    Constraint constraint;
    std::string reason;
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_CLEANING_CONSTRAINT_H
