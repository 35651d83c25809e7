#include "mspcfit/service/cleaning_constraint.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

enum class Tok {
    kEnd,
    kNumber,
    kPoint,
    kLParen,
    kRParen,
    kPlus,
    kMinus,
    kStar,
    kSlash,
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

struct Token {
    Tok kind = Tok::kEnd;
    std::size_t offset = 0;  // byte offset of the token's first character
    std::size_t length = 0;  // bytes
    double number = 0.0;
    std::string name;  // kPoint
};

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           (static_cast<unsigned char>(c) & 0x80);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether an operator token compares numbers, and the instruction it compiles to.
bool comparison_op(Tok t, Constraint::Op& op) {
    switch (t) {
        case Tok::kEq:
            op = Constraint::Op::kEq;
            return true;
        case Tok::kNe:
            op = Constraint::Op::kNe;
            return true;
        case Tok::kGt:
            op = Constraint::Op::kGt;
            return true;
        case Tok::kGe:
            op = Constraint::Op::kGe;
            return true;
        case Tok::kLt:
            op = Constraint::Op::kLt;
            return true;
        case Tok::kLe:
            op = Constraint::Op::kLe;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Tokeniser and recursive-descent compiler to a postfix program. Every parse function
// returns whether it succeeded and reports the kind (number or condition) of what it read.
class ConstraintParser {
  public:
    enum class Kind { kNumber, kCondition };

    ConstraintParser(std::string_view text, const std::vector<std::string>& points,
                     const ConstraintLimits& limits)
        : text_(text), limits_(limits) {
        for (std::size_t j = 0; j < points.size(); ++j) index_.emplace(points[j], j);
    }

    Constraint::Compiled compile() {
        Constraint::Compiled result;
        if (text_.size() > limits_.max_bytes) {
            result.reason = "constraint of " + std::to_string(text_.size()) + " bytes, at most " +
                            std::to_string(limits_.max_bytes) + " accepted";
            return result;
        }
        const std::size_t bad = first_invalid_utf8(text_);
        if (bad != text_.size()) {
            result.reason = "invalid UTF-8" + at(bad);
            return result;
        }
        if (!advance()) return failed(result);
        if (token_.kind == Tok::kEnd) {  // nothing to test: every instant passes
            emit(Constraint::Op::kNumber, 1.0);
        } else {
            Kind kind;
            const std::size_t start = token_.offset;
            if (!parse_or(kind)) return failed(result);
            if (token_.kind != Tok::kEnd) {
                reason_ = "unexpected " + describe(token_) + at(token_.offset);
                return failed(result);
            }
            if (kind != Kind::kCondition) {
                reason_ = "the expression" + at(start) + " is a number, expected a condition";
                return failed(result);
            }
        }
        result.ok = true;
        result.constraint.program_ = std::move(program_);
        result.constraint.stack_.reserve(max_stack_);
        return result;
    }

  private:
    std::string at(std::size_t offset) const {
        return " at character " + std::to_string(char_position(text_, offset));
    }

    Constraint::Compiled& failed(Constraint::Compiled& result) {
        result.reason = std::move(reason_);
        return result;
    }

    bool fail(std::size_t offset, const std::string& what) {
        reason_ = what + at(offset);
        return false;
    }

    static std::string describe(const Token& t) {
        switch (t.kind) {
            case Tok::kEnd:
                return "end of the constraint";
            case Tok::kNumber:
                return "number";
            case Tok::kPoint:
                return "point reference";
            case Tok::kRParen:
                return "')'";
            case Tok::kLParen:
                return "'('";
            case Tok::kAnd:
                return "'and'";
            case Tok::kOr:
                return "'or'";
            case Tok::kNot:
                return "'not'";
            default:
                return "operator";
        }
    }

    // Reads the next token into token_.
    bool advance() {
        const bool ok = scan();
        token_.length = pos_ - token_.offset;
        return ok;
    }

    bool scan() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            ++pos_;
        }
        token_ = Token{};
        token_.offset = pos_;
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        if (c == '[') return read_point();
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < text_.size() &&
             std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
            return read_number();
        }
        if (is_word_char(c)) return read_word();
        ++pos_;
        switch (c) {
            case '(':
                token_.kind = Tok::kLParen;
                return true;
            case ')':
                token_.kind = Tok::kRParen;
                return true;
            case '+':
                token_.kind = Tok::kPlus;
                return true;
            case '-':
                token_.kind = Tok::kMinus;
                return true;
            case '*':
                token_.kind = Tok::kStar;
                return true;
            case '/':
                token_.kind = Tok::kSlash;
                return true;
            case '=':
                token_.kind = Tok::kEq;
                skip_equals();
                return true;
            case '>':
                token_.kind = skip_equals() ? Tok::kGe : Tok::kGt;
                return true;
            case '<':
                token_.kind = skip_equals() ? Tok::kLe : Tok::kLt;
                return true;
            case '!':
                if (!skip_equals()) return fail(token_.offset, "'!' without '='");
                token_.kind = Tok::kNe;
                return true;
            default:
                break;
        }
        return fail(token_.offset, std::string("unexpected character '") +
                                       (static_cast<unsigned char>(c) < 0x80 && std::isprint(c)
                                            ? std::string(1, c)
                                            : std::string("?")) +
                                       "'");
    }

    // Skips a run of "=" (the module doubles each one); whether there was one.
    bool skip_equals() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] == '=') ++pos_;
        return pos_ > start;
    }

    bool read_point() {
        const std::size_t close = text_.find(']', pos_ + 1);
        if (close == std::string_view::npos) return fail(pos_, "unterminated '['");
        token_.kind = Tok::kPoint;
        token_.name = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return true;
    }

    bool read_number() {
        const std::size_t start = pos_;
        auto digits = [&] {
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
        };
        digits();
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            digits();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            std::size_t p = pos_ + 1;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            if (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) {
                pos_ = p;
                digits();
            }
        }
        if (pos_ < text_.size() && is_word_char(text_[pos_])) {
            return fail(start, "malformed number");
        }
        // As the host's float() reads it: a number below the range of a double is 0.0 or a
        // subnormal; one beyond it has no value here.
        const auto number = parse_decimal(text_.substr(start, pos_ - start));
        if (!number || !std::isfinite(*number)) return fail(start, "number out of range");
        token_.number = *number;
        token_.kind = Tok::kNumber;
        return true;
    }

    bool read_word() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_word_char(text_[pos_])) ++pos_;
        const std::string word = lower(text_.substr(start, pos_ - start));
        if (word == "and") {
            token_.kind = Tok::kAnd;
        } else if (word == "or") {
            token_.kind = Tok::kOr;
        } else if (word == "not") {
            token_.kind = Tok::kNot;
        } else {
            return fail(start, "unknown word " +
                                   quote_for_message(text_.substr(start, pos_ - start)) +
                                   " (point names go in [ ])");
        }
        return true;
    }

    void emit(Constraint::Op op, double number = 0.0, std::size_t point = 0) {
        program_.push_back({op, number, point});
        // Operands push one value, binary operators take two and push one, unary ones keep one.
        if (op == Constraint::Op::kNumber || op == Constraint::Op::kPoint) {
            max_stack_ = std::max(max_stack_, ++stack_now_);
        } else if (op != Constraint::Op::kNeg && op != Constraint::Op::kNot) {
            --stack_now_;
        }
    }

    bool enter(std::size_t offset) {
        if (++depth_ > limits_.max_depth) {
            return fail(offset, "nesting deeper than " + std::to_string(limits_.max_depth));
        }
        return true;
    }

    // Checks that the operand starting at `offset` has the kind that `what` takes. Callers
    // test the kinds first: `what` names a position, which costs a pass over the text, and
    // is made only for the message.
    bool need(Kind kind, Kind wanted, std::size_t offset, const std::string& what) {
        if (kind == wanted) return true;
        return fail(offset,
                    what + (wanted == Kind::kCondition ? " needs a condition, found a number"
                                                       : " needs a number, found a condition"));
    }

    // Binary operators of one level, left-associative: `next` reads an operand.
    template <typename Next, typename Match>
    bool parse_binary(Kind& kind, Kind operand, Next next, Match match) {
        std::size_t first = token_.offset;
        if (!(this->*next)(kind)) return false;
        Constraint::Op op;
        while (match(token_.kind, op)) {
            const Token op_token = token_;
            if (kind != operand && !need(kind, operand, first, describe_op(op_token))) return false;
            if (!advance()) return false;
            first = token_.offset;
            Kind right;
            if (!(this->*next)(right)) return false;
            if (right != operand && !need(right, operand, first, describe_op(op_token)))
                return false;
            emit(op);
            kind = operand;
        }
        return true;
    }

    std::string describe_op(const Token& t) const {
        return "'" + std::string(text_.substr(t.offset, t.length)) + "'" + at(t.offset);
    }

    bool parse_or(Kind& kind) {
        return parse_binary(kind, Kind::kCondition, &ConstraintParser::parse_and,
                            [](Tok t, Constraint::Op& op) {
                                op = Constraint::Op::kOr;
                                return t == Tok::kOr;
                            });
    }

    bool parse_and(Kind& kind) {
        return parse_binary(kind, Kind::kCondition, &ConstraintParser::parse_not,
                            [](Tok t, Constraint::Op& op) {
                                op = Constraint::Op::kAnd;
                                return t == Tok::kAnd;
                            });
    }

    bool parse_not(Kind& kind) {
        if (token_.kind != Tok::kNot) return parse_comparison(kind);
        const std::size_t offset = token_.offset;
        if (!enter(offset) || !advance()) return false;
        const std::size_t operand = token_.offset;
        if (!parse_not(kind)) return false;
        if (kind != Kind::kCondition &&
            !need(kind, Kind::kCondition, operand, "'not'" + at(offset)))
            return false;
        emit(Constraint::Op::kNot);
        --depth_;
        return true;
    }

    bool parse_comparison(Kind& kind) {
        const std::size_t left = token_.offset;
        if (!parse_sum(kind)) return false;
        Constraint::Op op;
        if (!comparison_op(token_.kind, op)) return true;
        const Token op_token = token_;
        if (kind != Kind::kNumber && !need(kind, Kind::kNumber, left, describe_op(op_token)))
            return false;
        if (!advance()) return false;
        const std::size_t right_offset = token_.offset;
        Kind right;
        if (!parse_sum(right)) return false;
        if (right != Kind::kNumber &&
            !need(right, Kind::kNumber, right_offset, describe_op(op_token)))
            return false;
        Constraint::Op chained;
        if (comparison_op(token_.kind, chained)) {
            return fail(token_.offset, "chained comparison; join comparisons with 'and'");
        }
        emit(op);
        kind = Kind::kCondition;
        return true;
    }

    bool parse_sum(Kind& kind) {
        return parse_binary(kind, Kind::kNumber, &ConstraintParser::parse_product,
                            [](Tok t, Constraint::Op& op) {
                                op = t == Tok::kPlus ? Constraint::Op::kAdd : Constraint::Op::kSub;
                                return t == Tok::kPlus || t == Tok::kMinus;
                            });
    }

    bool parse_product(Kind& kind) {
        return parse_binary(kind, Kind::kNumber, &ConstraintParser::parse_unary,
                            [](Tok t, Constraint::Op& op) {
                                op = t == Tok::kStar ? Constraint::Op::kMul : Constraint::Op::kDiv;
                                return t == Tok::kStar || t == Tok::kSlash;
                            });
    }

    bool parse_unary(Kind& kind) {
        if (token_.kind != Tok::kMinus && token_.kind != Tok::kPlus) return parse_primary(kind);
        const bool negate = token_.kind == Tok::kMinus;
        const std::size_t offset = token_.offset;
        if (!enter(offset) || !advance()) return false;
        const std::size_t operand = token_.offset;
        if (!parse_unary(kind)) return false;
        if (kind != Kind::kNumber && !need(kind, Kind::kNumber, operand, "the sign" + at(offset)))
            return false;
        if (negate) emit(Constraint::Op::kNeg);
        --depth_;
        return true;
    }

    bool parse_primary(Kind& kind) {
        switch (token_.kind) {
            case Tok::kNumber:
                emit(Constraint::Op::kNumber, token_.number);
                kind = Kind::kNumber;
                return advance();
            case Tok::kPoint: {
                const auto found = index_.find(token_.name);
                if (found == index_.end()) {
                    return fail(token_.offset, "unknown point " + quote_for_message(token_.name) +
                                                   " (not in ItemsInfo)");
                }
                emit(Constraint::Op::kPoint, 0.0, found->second);
                kind = Kind::kNumber;
                return advance();
            }
            case Tok::kLParen:
                return parse_group(kind);
            default:
                return fail(token_.offset,
                            "expected a number, a [point] or '(' but found " + describe(token_));
        }
    }

    bool parse_group(Kind& kind) {
        const std::size_t open = token_.offset;
        if (!enter(open) || !advance()) return false;
        if (token_.kind == Tok::kRParen) {  // "()" is what an empty condition arrives as
            emit(Constraint::Op::kNumber, 1.0);
            kind = Kind::kCondition;
        } else {
            if (!parse_or(kind)) return false;
            if (token_.kind != Tok::kRParen) {
                return fail(token_.offset, "expected ')' for the '('" + at(open) + " but found " +
                                               describe(token_));
            }
        }
        --depth_;
        return advance();
    }

    std::string_view text_;
    const ConstraintLimits& limits_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t pos_ = 0;
    Token token_;
    std::size_t depth_ = 0;
    std::string reason_;
    std::vector<Constraint::Instruction> program_;
    std::size_t stack_now_ = 0;
    std::size_t max_stack_ = 0;
};

Constraint::Compiled Constraint::compile(std::string_view text,
                                         const std::vector<std::string>& points,
                                         const ConstraintLimits& limits) {
    return ConstraintParser(text, points, limits).compile();
}

bool Constraint::holds(const std::vector<std::vector<double>>& columns, std::size_t row) const {
    stack_.clear();
    for (const Instruction& in : program_) {
        if (in.op == Op::kNumber) {
            stack_.push_back(in.number);
            continue;
        }
        if (in.op == Op::kPoint) {
            stack_.push_back(columns[in.point][row]);
            continue;
        }
        double& top = stack_.back();
        if (in.op == Op::kNeg) {
            top = -top;
            continue;
        }
        if (in.op == Op::kNot) {
            top = top != 0.0 ? 0.0 : 1.0;
            continue;
        }
        const double b = top;
        stack_.pop_back();
        double& a = stack_.back();
        switch (in.op) {
            case Op::kAdd:
                a = a + b;
                break;
            case Op::kSub:
                a = a - b;
                break;
            case Op::kMul:
                a = a * b;
                break;
            case Op::kDiv:
                a = a / b;
                break;
            case Op::kEq:
                a = a == b;
                break;
            case Op::kNe:
                a = a != b;
                break;
            case Op::kGt:
                a = a > b;
                break;
            case Op::kGe:
                a = a >= b;
                break;
            case Op::kLt:
                a = a < b;
                break;
            case Op::kLe:
                a = a <= b;
                break;
            case Op::kAnd:
                a = (a != 0.0 && b != 0.0);
                break;
            case Op::kOr:
                a = (a != 0.0 || b != 0.0);
                break;
            default:
                break;
        }
    }
    return !stack_.empty() && stack_.back() != 0.0;
}

}  // namespace mspcfit::service
