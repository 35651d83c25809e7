// The constraint language: what the training module sends, precedence, and the errors with
// their character positions. Truth values are worked out by hand for the row given.
#include "mspcfit/service/cleaning_constraint.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "case_names.h"

namespace mspcfit::service {
namespace {

// Compiles constraint texts against a fixed list of point names and checks either the truth value
// for one row or the full error text. A text that compiles yields a constraint whose holds() takes
// one column per point and a row index; a refused one yields only a reason. The order of the names
// here is the order of the columns, so p1, p2 and p3 of a case belong to the first, second and
// third name. The third name has a space and non-ASCII letters, which also tests how positions are
// counted.
const std::vector<std::string> kPoints = {"P1", "P2", "温度 A"};

struct HoldsCase {
    std::string text;
    double p1, p2, p3;
    bool expected;
};

class ConstraintHolds : public ::testing::TestWithParam<HoldsCase> {};

TEST_P(ConstraintHolds, EvaluatesOneInstant) {
    const HoldsCase& c = GetParam();
    Constraint::Compiled compiled = Constraint::compile(c.text, kPoints);
    // Has to stop the test here: without a compiled constraint there is nothing for holds() to
    // evaluate.
    ASSERT_TRUE(compiled.ok) << c.text << ": " << compiled.reason;
    // Row 0 is all zeros and row 1 carries the case, so reading the wrong row shows up: "[P1]==3"
    // with P1 = 3 would come out false.
    const std::vector<std::vector<double>> columns = {{0.0, c.p1}, {0.0, c.p2}, {0.0, c.p3}};
    EXPECT_EQ(compiled.constraint.holds(columns, 1), c.expected) << c.text;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where grouping matters, the values make the wrong reading fail. "[P1]-[P2]-1" with 1 and 3 is (1
// - 3) - 1 = -3, while 1 - (3 - 1) would be -1. "not [P1]==1 or [P2]==3" with 1 and 3 is true, but
// false if "not" took in the whole "or". Empty parentheses count as true, and 1/0 is infinity,
// hence above 1e300.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstraintHolds,
    ::testing::Values(
        // What the module sends for an empty condition, with and without ranges.
        HoldsCase{"1==1 and ()", 0, 0, 0, true}, HoldsCase{"()", 0, 0, 0, true},
        HoldsCase{"", 0, 0, 0, true}, HoldsCase{"1==1 and ( )", 0, 0, 0, true},
        HoldsCase{"[P1]>0 and [P1]<100  and ([P1]==3)", 3, 0, 0, true},
        HoldsCase{"[P1]>0 and [P1]<100  and ([P1]==3)", 4, 0, 0, false},
        HoldsCase{"[P1]>0 and [P1]<100  and ([P1]==3)", 100, 0, 0, false},
        HoldsCase{"[P1]>0 and [P1]<100 and [P2]>-5 and [P2]<5  and ()", 50, -4.5, 0, true},
        HoldsCase{"[P1]>0 and [P1]<100 and [P2]>-5 and [P2]<5  and ()", 50, -5, 0, false},
        // The module doubles every "=": a user's "==" and "!=" arrive as "====" and "!==".
        HoldsCase{"1==1 and ([P1]====3)", 3, 0, 0, true},
        HoldsCase{"1==1 and ([P1]!==3)", 3, 0, 0, false},
        HoldsCase{"1==1 and ([P1]!==3)", 2, 0, 0, true}, HoldsCase{"[P1]=3", 3, 0, 0, true},
        HoldsCase{"[P1]>=3", 3, 0, 0, true}, HoldsCase{"[P1]<=2", 3, 0, 0, false},
        HoldsCase{"[P1]>==3", 3, 0, 0, true}, HoldsCase{"[P1]>3", 3, 0, 0, false},
        HoldsCase{"[P1]<3.5", 3, 0, 0, true},
        // Numbers below the range of a double read as the host's float() reads them:
        // 1e-999 and 2e-324 are 0.0, 3e-324 is the least subnormal 5e-324.
        HoldsCase{"[P1] > 1e-999", 0, 0, 0, false}, HoldsCase{"[P1] == 2e-324", 0, 0, 0, true},
        HoldsCase{"[P1] == 3e-324", 5e-324, 0, 0, true},
        // Precedence: * before +, comparisons before not, not before and, and before or.
        HoldsCase{"[P1]+[P2]*2 == 7", 1, 3, 0, true},
        HoldsCase{"([P1]+[P2])*2 == 8", 1, 3, 0, true},
        HoldsCase{"[P1]-[P2]-1 == -3", 1, 3, 0, true},  // left to right
        HoldsCase{"[P2]/[P1]/2 == 1.5", 1, 3, 0, true},
        HoldsCase{"-[P1] < 0 and --[P1] == +1", 1, 0, 0, true},
        HoldsCase{"not [P1]==1 or [P2]==3", 1, 3, 0, true},
        HoldsCase{"not [P1]==1 or [P2]==3", 1, 4, 0, false},
        HoldsCase{"not ([P1]==1 or [P2]==3)", 2, 4, 0, true},
        HoldsCase{"[P1]==5 or [P1]==1 and [P2]==4", 5, 3, 0, true},
        HoldsCase{"([P1]==5 or [P1]==1) and [P2]==4", 5, 3, 0, false},
        HoldsCase{"NOT [P1]==1 AND [P2]==3 Or 1==0", 2, 3, 0, true},
        HoldsCase{"not not [P1]==1", 1, 0, 0, true},
        // Numbers, non-ASCII names, IEEE arithmetic.
        HoldsCase{"1E3 == 1000 and .5 == 0.5 and 2.5e-1 == 0.25", 0, 0, 0, true},
        HoldsCase{"[温度 A] > 20", 0, 0, 21, true}, HoldsCase{"[P1]/0 > 1e300", 1, 0, 0, true},
        HoldsCase{"[P1] == [P1]", kNaN, 0, 0, false}, HoldsCase{"[P1] != 1", kNaN, 0, 0, true},
        HoldsCase{"\t[P1]\r\n> 0", 1, 0, 0, true}),
    case_names::named_by([](const HoldsCase& c) {
        // GoogleTest needs unique names within a suite. Several cases share one text, so the
        // values go into the label too.
        return case_names::label(c.text, c.p1, c.p2, c.p3);
    }));

// The chain has no parentheses and must not run into the nesting limit of 64. At 20010 bytes it
// also stays below the length limit of 65536. The sum is 10000 ones plus the last 1, exact in a
// double.
TEST(ConstraintHolds, ReadsALongFlatChainWithoutDeepRecursion) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "1+";
    text += "1 == 10001";
    Constraint::Compiled compiled = Constraint::compile(text, kPoints);
    ASSERT_TRUE(compiled.ok) << compiled.reason;
    EXPECT_TRUE(compiled.constraint.holds({{0.0}, {0.0}, {0.0}}, 0));
}

// Positions in a reason count characters from 1, not bytes: in "[温度 A]>1 and [x]>1" the second '['
// is character 14, though it is byte 18. A text that ends too early is reported one past its last
// character, so "[P1]>" gives 6.
struct ErrorCase {
    std::string text;
    const char* reason;  // the whole reason
};

class ConstraintRefused : public ::testing::TestWithParam<ErrorCase> {};

// Compares the reason as a whole, so any change to the wording or a position in the compiler has
// to be repeated in the cases.
TEST_P(ConstraintRefused, NamesWhatAndWhere) {
    const ErrorCase& c = GetParam();
    const Constraint::Compiled compiled = Constraint::compile(c.text, kPoints);
    ASSERT_FALSE(compiled.ok) << c.text;
    EXPECT_EQ(compiled.reason, c.reason);
}

// The limits are tested from outside: the 65th '(' is the first one too deep, and the 70000 spaces
// precede a "()" that would compile if it were shorter. Point names are case-sensitive ("p1" is
// unknown), unlike the words and, or and not. 1e999 is refused, whereas the tiny 1e-999 is
// accepted as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstraintRefused,
    ::testing::Values(
        ErrorCase{"[P9]>1", "unknown point 'P9' (not in ItemsInfo) at character 1"},
        ErrorCase{"1==1 and ([p1]==3)", "unknown point 'p1' (not in ItemsInfo) at character 11"},
        ErrorCase{"[温度 A]>1 and [x]>1", "unknown point 'x' (not in ItemsInfo) at character 14"},
        ErrorCase{"[P1]>",
                  "expected a number, a [point] or '(' but found end of the "
                  "constraint at character 6"},
        ErrorCase{"[P1] > 1 and",
                  "expected a number, a [point] or '(' but found end of the "
                  "constraint at character 13"},
        ErrorCase{"([P1]>1",
                  "expected ')' for the '(' at character 1 but found end of the "
                  "constraint at character 8"},
        ErrorCase{"[P1]>1)", "unexpected ')' at character 7"},
        ErrorCase{"[P1", "unterminated '[' at character 1"},
        ErrorCase{"[P1] 1", "unexpected number at character 6"},
        ErrorCase{"[P1]", "the expression at character 1 is a number, expected a condition"},
        ErrorCase{"[P1]>1 and 2",
                  "'and' at character 8 needs a condition, found a number at "
                  "character 12"},
        ErrorCase{"2 or [P1]>1",
                  "'or' at character 3 needs a condition, found a number at "
                  "character 1"},
        ErrorCase{"not [P1]",
                  "'not' at character 1 needs a condition, found a number at "
                  "character 5"},
        ErrorCase{"(1==1) + 1 > 0",
                  "'+' at character 8 needs a number, found a condition at "
                  "character 1"},
        ErrorCase{"-(1==1)",
                  "the sign at character 1 needs a number, found a condition at "
                  "character 2"},
        ErrorCase{"1 < (2 > 1)",
                  "'<' at character 3 needs a number, found a condition at "
                  "character 5"},
        ErrorCase{"1<2<3", "chained comparison; join comparisons with 'and' at character 4"},
        ErrorCase{"[P1]>1 xor 2", "unknown word 'xor' (point names go in [ ]) at character 8"},
        ErrorCase{"[P1] ! 1", "'!' without '=' at character 6"},
        ErrorCase{"1 == 1 & 2", "unexpected character '&' at character 8"},
        ErrorCase{"3abc>1", "malformed number at character 1"},
        ErrorCase{"1e999 > 0", "number out of range at character 1"},
        ErrorCase{std::string(65, '(') + "1==1" + std::string(65, ')'),
                  "nesting deeper than 64 at character 65"},
        ErrorCase{std::string(70000, ' ') + "()",
                  "constraint of 70002 bytes, at most 65536 "
                  "accepted"},
        ErrorCase{"[P1]>1 and \xff", "invalid UTF-8 at character 12"}),
    case_names::named_by([](const ErrorCase& c) { return case_names::label(c.text); }));

}  // namespace
}  // namespace mspcfit::service
