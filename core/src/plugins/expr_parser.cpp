// Recursive-descent parser of the expression language. Every rule skips white space before each
// token; the depth counter (raised by each if, not, unary minus and primary) bounds the recursion.
#include "plugins/expr_parser.h"

#include <fmt/format.h>

#include "frame/value_text.h"
#include "plugins/expr_tokenizer.h"

namespace gw::plugins {
namespace {

using NodePtr = std::unique_ptr<Node>;

// Text for the unknown-function error alone; no lookup reads it. A function added to call() has to
// be added here too, or the message will leave it out.
constexpr std::string_view kFunctionList =
    "concat, sum, avg, min, max, median, first, last, count, abs, coalesce, cast";
// Shown when a cast names an unknown type. parse_cast_type also takes the aliases str, string,
// boolean, date and datetime, which this list leaves out.
constexpr std::string_view kCastTypeList = "u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, String, bool, Date, Datetime";

// The other fields keep their Node defaults; the caller fills in those that its kind uses.
NodePtr make(NodeKind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

// Control runs down a ladder of rules, loosest binding first: expression, or_chain, and_chain,
// not_term, comparison, sum, product, unary, primary. A parenthesis or a function argument in
// primary_inner() climbs back to expression(). All rules share the cursor, the depth counter and
// the column list. An error returns at once without lowering the depth, so a Parser serves one
// parse(), followed by one take_columns().
class Parser {
 public:
  explicit Parser(std::u32string text) : cur_(std::move(text)) {}

  // The whole text has to form one expression, so anything left over is an error. In 1 < 2 < 3 the
  // comparison ends after the first 2, and the second < is rejected here.
  Result<NodePtr> parse() {
    GW_ASSIGN_OR_RETURN(NodePtr root, expression());
    cur_.skip_space();
    if (!cur_.at_end()) return Error(fmt::format("unexpected token at position {}: '{}'", cur_.pos(), cur_.rest()));
    return root;
  }

  // Empties the list into the caller, so call it once, after parse() has succeeded.
  std::vector<std::string> take_columns() { return std::move(columns_); }

 private:
  // Raises the depth for one construct; lowered by the guard's owner with leave().
  Status enter() {
    // Fifty constructs may be open at once and the next one fails. A plain operand takes a level
    // itself, through primary(): a column inside 49 pairs of parentheses reaches exactly 50, and
    // one more pair is refused.
    if (depth_ >= kMaxExpressionDepth) return Error(fmt::format("expression nesting too deep (limit {})", kMaxExpressionDepth));
    ++depth_;
    return Status::success();
  }
  void leave() { --depth_; }

  // On a mismatch the cursor stays on the offending character, which the message then quotes.
  Status expect(char32_t c) {
    cur_.skip_space();
    if (!cur_.at_end() && cur_.peek() == c) {
      cur_.advance();
      return Status::success();
    }
    return Error(fmt::format("expected '{}', got '{}'", encode_utf8(std::u32string_view(&c, 1)), cur_.next_char_or_end()));
  }

  Status expect_keyword(std::string_view kw) {
    if (cur_.take_keyword(kw)) return Status::success();
    return Error(fmt::format("expected keyword '{}', got '{}'", kw, cur_.next_word_or_end()));
  }

  // E: if (E) then E else E | O
  Result<NodePtr> expression() {
    // An if is recognised at this level and not by the operand rules, so as an operand it needs
    // parentheses: 1 + (if (a) then b else c). Its else branch is a whole expression and takes all
    // it can: in if (a) then 1 else 2 + 3 the branch is 2 + 3.
    if (!cur_.take_keyword("if")) return or_chain();
    GW_RETURN_IF_ERROR(enter());
    auto n = make(NodeKind::If);
    GW_RETURN_IF_ERROR(expect(U'('));
    GW_ASSIGN_OR_RETURN(NodePtr cond, expression());
    GW_RETURN_IF_ERROR(expect(U')'));
    GW_RETURN_IF_ERROR(expect_keyword("then"));
    GW_ASSIGN_OR_RETURN(NodePtr then_branch, expression());
    GW_RETURN_IF_ERROR(expect_keyword("else"));
    // The level of this if is still held here, so a chain of else if deepens by one with each link
    // and counts against the limit.
    GW_ASSIGN_OR_RETURN(NodePtr else_branch, expression());
    n->children.push_back(std::move(cond));
    n->children.push_back(std::move(then_branch));
    n->children.push_back(std::move(else_branch));
    leave();
    return n;
  }

  // O: A { or A }   and   A: N { and N }
  Result<NodePtr> or_chain() { return logic_chain(NodeKind::Or, "or"); }
  Result<NodePtr> and_chain() { return logic_chain(NodeKind::And, "and"); }

  // One routine serves both operators; the kind selects the operand rule, and that makes and bind
  // tighter than or. So a or b and c becomes an Or over a and an And of b and c, while a or b or c
  // is a single Or with three children.
  Result<NodePtr> logic_chain(NodeKind kind, std::string_view kw) {
    GW_ASSIGN_OR_RETURN(NodePtr first, kind == NodeKind::Or ? and_chain() : not_term());
    // A lone operand is returned unwrapped, so an And or Or node has at least two children.
    if (!cur_.take_keyword(kw)) return first;
    auto n = make(kind);
    n->children.push_back(std::move(first));
    do {
      GW_ASSIGN_OR_RETURN(NodePtr next, kind == NodeKind::Or ? and_chain() : not_term());
      n->children.push_back(std::move(next));
    } while (cur_.take_keyword(kw));
    return n;
  }

  // N: not N | C
  Result<NodePtr> not_term() {
    if (!cur_.take_keyword("not")) return comparison();
    GW_RETURN_IF_ERROR(enter());
    // The operand is another not or a whole comparison, so not a = b negates the result of a = b.
    // Each repeated not recurses and takes a level.
    GW_ASSIGN_OR_RETURN(NodePtr inner, not_term());
    leave();
    auto n = make(NodeKind::Not);
    n->children.push_back(std::move(inner));
    return n;
  }

  // C: S [ op S ]
  Result<NodePtr> comparison() {
    GW_ASSIGN_OR_RETURN(NodePtr left, sum());
    cur_.skip_space();
    std::optional<CmpOp> op;
    size_t len = 1;
    // Two-character operators are tried first; otherwise <= would be read as < and leave a stray =
    // for the right operand. The length check keeps peek(1) inside the text.
    if (cur_.remaining() >= 2) {
      const char32_t a = cur_.peek(), b = cur_.peek(1);
      if (a == U'>' && b == U'=') op = CmpOp::Ge;
      if (a == U'<' && b == U'=') op = CmpOp::Le;
      if (a == U'!' && b == U'=') op = CmpOp::Ne;
      if (op) len = 2;
    }
    if (!op && !cur_.at_end()) {
      if (cur_.peek() == U'<') op = CmpOp::Lt;
      if (cur_.peek() == U'=') op = CmpOp::Eq;
      if (cur_.peek() == U'>') op = CmpOp::Gt;
    }
    // With no operator the operand passes through unchanged, and whatever follows is left for the
    // calling rule to judge.
    if (!op) return left;
    cur_.advance(len);
    GW_ASSIGN_OR_RETURN(NodePtr right, sum());
    auto n = make(NodeKind::Compare);
    n->cmp = *op;
    n->children.push_back(std::move(left));
    n->children.push_back(std::move(right));
    return n;
  }

  // S: P { (+|-) P }   and   P: U { (*|/) U }
  Result<NodePtr> sum() { return arith_chain(false); }
  Result<NodePtr> product() { return arith_chain(true); }

  // Parses one precedence level into one flat node. The operator arith_ops[k] stands between
  // children k and k + 1: a - b + c gives children a, b, c with Sub, Add. Since the operands of a
  // sum are products, 1 + 2 * 3 becomes an Add whose second child is the Mul node.
  Result<NodePtr> arith_chain(bool multiplicative) {
    GW_ASSIGN_OR_RETURN(NodePtr first, multiplicative ? unary() : product());
    NodePtr chain;
    while (true) {
      cur_.skip_space();
      if (cur_.at_end()) break;
      const char32_t c = cur_.peek();
      ArithOp op;
      if (multiplicative && c == U'*') {
        op = ArithOp::Mul;
      } else if (multiplicative && c == U'/') {
        op = ArithOp::Div;
      } else if (!multiplicative && c == U'+') {
        op = ArithOp::Add;
      } else if (!multiplicative && c == U'-') {
        op = ArithOp::Sub;
      } else {
        break;
      }
      cur_.advance();
      GW_ASSIGN_OR_RETURN(NodePtr next, multiplicative ? unary() : product());
      // The node is created at the first operator, and first is moved into it just that once.
      // Until then first holds the result.
      if (!chain) {
        chain = make(NodeKind::Arith);
        chain->children.push_back(std::move(first));
      }
      chain->arith_ops.push_back(op);
      chain->children.push_back(std::move(next));
    }
    // Exactly one of the two owns the tree: chain if an operator was seen, first otherwise.
    return chain ? std::move(chain) : std::move(first);
  }

  // U: - U | R
  Result<NodePtr> unary() {
    // The minus applies to the nearest operand before any multiplication, so -a * b negates a and
    // then multiplies. A negative number such as -5 is a Negate node over the literal 5, not a
    // negative literal.
    cur_.skip_space();
    if (cur_.at_end() || cur_.peek() != U'-') return primary();
    cur_.advance();
    GW_RETURN_IF_ERROR(enter());
    GW_ASSIGN_OR_RETURN(NodePtr inner, unary());
    leave();
    auto n = make(NodeKind::Negate);
    n->children.push_back(std::move(inner));
    return n;
  }

  // Wraps primary_inner() so that its many successful returns share one leave(). The level is
  // given back after each operand, so operands side by side do not add up; nesting does.
  Result<NodePtr> primary() {
    GW_RETURN_IF_ERROR(enter());
    GW_ASSIGN_OR_RETURN(NodePtr n, primary_inner());
    leave();
    return n;
  }

  Result<NodePtr> primary_inner() {
    cur_.skip_space();
    if (cur_.at_end()) return Error(fmt::format("unexpected token at position {}: None", cur_.pos()));
    const char32_t c = cur_.peek();
    if (c == U'(') {
      cur_.advance();
      GW_ASSIGN_OR_RETURN(NodePtr inner, expression());
      GW_RETURN_IF_ERROR(expect(U')'));
      // Parentheses leave no node behind; they show in the shape of the tree alone.
      return inner;
    }
    if (c >= U'0' && c <= U'9') {
      GW_ASSIGN_OR_RETURN(Value v, cur_.read_number());
      auto n = make(NodeKind::Literal);
      n->literal = std::move(v);
      return n;
    }
    if (c == U'"') {
      GW_ASSIGN_OR_RETURN(std::string s, cur_.read_text());
      auto n = make(NodeKind::Literal);
      n->literal = std::move(s);
      return n;
    }
    if (is_word_start(c)) {
      std::string word = cur_.read_word();
      // These words are tested before the check for a parenthesis, so none of them can name a
      // column or a function. For null the literal keeps its default, which is the null value.
      if (word == "null" || word == "true" || word == "false") {
        auto n = make(NodeKind::Literal);
        if (word != "null") n->literal = (word == "true");
        return n;
      }
      cur_.skip_space();
      // Spaces may stand between the name and the parenthesis: sum (a) is a call, not a column
      // named sum.
      if (!cur_.at_end() && cur_.peek() == U'(') {
        cur_.advance();
        return call(word);
      }
      auto n = make(NodeKind::Column);
      // The list takes a copy, so this has to come before the word is moved into the node. Columns
      // inside function arguments pass through here as well and are listed too.
      columns_.push_back(word);
      n->name = std::move(word);
      return n;
    }
    return Error(fmt::format("unexpected token at position {}: Some({})", cur_.pos(), char_literal(c)));
  }

  // After "name(".
  Result<NodePtr> call(const std::string& name) {
    // Handled apart from the other functions because its second argument is a quoted type name,
    // not an expression. The type goes into cast_to, which leaves the value as the sole child.
    if (name == "cast") {
      GW_ASSIGN_OR_RETURN(NodePtr value, expression());
      GW_RETURN_IF_ERROR(expect(U','));
      cur_.skip_space();
      if (cur_.at_end() || cur_.peek() != U'"') {
        return Error(fmt::format("expected '\"', got '{}'", cur_.next_char_or_end()));
      }
      GW_ASSIGN_OR_RETURN(std::string type_name, cur_.read_text());
      GW_RETURN_IF_ERROR(expect(U')'));
      // Looked up after the closing parenthesis, so a missing one is reported ahead of an unknown
      // type.
      const std::optional<DType> to = parse_cast_type(type_name);
      if (!to) return Error(fmt::format("unknown type '{}' in cast (allowed: {})", type_name, kCastTypeList));
      auto n = make(NodeKind::Cast);
      n->cast_to = *to;
      n->children.push_back(std::move(value));
      return n;
    }
    // The star cannot begin an expression, so count(*) has to be caught before the general
    // argument loop. For count(a) nothing but white space is consumed here and parsing goes on
    // below.
    if (name == "count") {
      cur_.skip_space();
      if (!cur_.at_end() && cur_.peek() == U'*') {
        cur_.advance();
        GW_RETURN_IF_ERROR(expect(U')'));
        return make(NodeKind::CountRows);
      }
    }
    std::vector<NodePtr> args;
    cur_.skip_space();
    // An empty list is accepted at this point so that concat() gets the message about its argument
    // count instead of a syntax error at the parenthesis.
    if (!cur_.at_end() && cur_.peek() == U')') {
      cur_.advance();
    } else {
      while (true) {
        GW_ASSIGN_OR_RETURN(NodePtr arg, expression());
        args.push_back(std::move(arg));
        cur_.skip_space();
        if (!cur_.at_end() && cur_.peek() == U',') {
          cur_.advance();
          continue;
        }
        if (!cur_.at_end() && cur_.peek() == U')') {
          cur_.advance();
          break;
        }
        return Error("expected ',' or ')' in function arguments");
      }
    }
    auto n = make(NodeKind::Call);
    // Names and argument counts are checked once all arguments are parsed, so a syntax error
    // inside an argument is reported before an unknown function. Every accepted call has at least
    // one child.
    const size_t k = args.size();
    if (name == "concat") {
      if (k < 1) return Error("concat requires at least 1 argument");
      n->func = Func::Concat;
    } else if (name == "coalesce") {
      if (k < 2) return Error("coalesce requires at least 2 arguments");
      n->func = Func::Coalesce;
    } else if (name == "count") {
      if (k != 1) return Error("count takes exactly 1 argument (or '*')");
      n->func = Func::Count;
    } else {
      // Functions of exactly one argument. A new one needs an entry here, a place in Func and
      // func_name(), and, if it reduces its argument, a case in is_aggregation().
      static constexpr std::pair<std::string_view, Func> kUnary[] = {
          {"sum", Func::Sum},       {"avg", Func::Avg},     {"min", Func::Min},   {"max", Func::Max},
          {"median", Func::Median}, {"first", Func::First}, {"last", Func::Last}, {"abs", Func::Abs}};
      bool known = false;
      for (const auto& [fname, f] : kUnary) {
        if (fname == name) {
          if (k != 1) return Error(fmt::format("{} takes exactly 1 argument", name));
          n->func = f;
          known = true;
          break;
        }
      }
      if (!known) return Error(fmt::format("unknown function '{}' (allowed: {})", name, kFunctionList));
    }
    n->children = std::move(args);
    return n;
  }

  Cursor cur_;
  // Number of constructs currently open, from 0 to kMaxExpressionDepth.
  int depth_ = 0;
  std::vector<std::string> columns_;
};

void append_text(std::string& out, const Node& n) {
  // Both tables are indexed by enum value, so their order has to follow CmpOp and ArithOp.
  static constexpr std::string_view kCmp[] = {"=", "!=", "<", "<=", ">", ">="};
  static constexpr std::string_view kArith[] = {"+", "-", "*", "/"};
  switch (n.kind) {
    case NodeKind::Literal:
      if (const auto* s = std::get_if<std::string>(&n.literal)) {
        out += '"';
        out += *s;
        out += '"';
      } else if (const auto* b = std::get_if<bool>(&n.literal)) {
        out += *b ? "true" : "false";
      } else if (const auto* i = std::get_if<int64_t>(&n.literal)) {
        append_int(out, *i);
      } else if (const auto* d = std::get_if<double>(&n.literal)) {
        append_double_shortest(out, *d, true);
      } else {
        out += "null";
      }
      return;
    case NodeKind::Column: out += n.name; return;
    case NodeKind::Negate: out += "(-"; append_text(out, *n.children[0]); out += ')'; return;
    case NodeKind::Not: out += "(not "; append_text(out, *n.children[0]); out += ')'; return;
    case NodeKind::Arith:
    case NodeKind::And:
    case NodeKind::Or: {
      // Left-associative: ((a + b) - c).
      for (size_t k = 1; k < n.children.size(); ++k) out += '(';
      // One parenthesis fewer than there are children has been opened by now, and each later
      // operand closes one. Three children open two: after b the first closes, after c the second.
      append_text(out, *n.children[0]);
      for (size_t k = 1; k < n.children.size(); ++k) {
        out += ' ';
        out += n.kind == NodeKind::Arith ? kArith[static_cast<int>(n.arith_ops[k - 1])]
                                         : (n.kind == NodeKind::And ? "and" : "or");
        out += ' ';
        append_text(out, *n.children[k]);
        out += ')';
      }
      return;
    }
    case NodeKind::Compare:
      out += '(';
      append_text(out, *n.children[0]);
      out += ' ';
      out += kCmp[static_cast<int>(n.cmp)];
      out += ' ';
      append_text(out, *n.children[1]);
      out += ')';
      return;
    case NodeKind::If:
      out += "(if ";
      append_text(out, *n.children[0]);
      out += " then ";
      append_text(out, *n.children[1]);
      out += " else ";
      append_text(out, *n.children[2]);
      out += ')';
      return;
    case NodeKind::Call:
      out += func_name(n.func);
      out += '(';
      for (size_t k = 0; k < n.children.size(); ++k) {
        if (k) out += ", ";
        append_text(out, *n.children[k]);
      }
      out += ')';
      return;
    case NodeKind::CountRows: out += "count(*)"; return;
    case NodeKind::Cast:
      out += "cast(";
      append_text(out, *n.children[0]);
      out += ", ";
      out += dtype_name(n.cast_to);
      out += ')';
      return;
  }
}

}  // namespace

// Trimming here serves just the test for blank text. The parser receives the untrimmed characters,
// so positions in its errors count from the start of the text as given.
Result<CompiledExpression> compile_step_expression(std::string_view text) {
  std::u32string chars = decode_utf8(text);
  size_t first = 0, last = chars.size();
  while (first < last && is_expr_space(chars[first])) ++first;
  while (last > first && is_expr_space(chars[last - 1])) --last;
  if (first == last) return Error("empty expression");
  // Counted in decoded characters, not bytes, with surrounding white space included. Exactly
  // kMaxExpressionChars still passes.
  if (chars.size() > kMaxExpressionChars) {
    return Error(fmt::format("expression too long ({} > {} chars)", chars.size(), kMaxExpressionChars));
  }
  Parser parser(std::move(chars));
  GW_ASSIGN_OR_RETURN(std::unique_ptr<Node> root, parser.parse());
  // The columns are complete only after parse() has returned, and a failed parse hands out neither
  // tree nor names.
  return CompiledExpression{std::move(root), parser.take_columns()};
}

// Matching is exact and case-sensitive: Date and date are both listed, DATE gives no type.
std::optional<DType> parse_cast_type(std::string_view name) {
  static constexpr std::pair<std::string_view, DType> kTypes[] = {
      {"u8", DType::UInt8},       {"u16", DType::UInt16},        {"u32", DType::UInt32},
      {"u64", DType::UInt64},     {"i8", DType::Int8},           {"i16", DType::Int16},
      {"i32", DType::Int32},      {"i64", DType::Int64},         {"f32", DType::Float32},
      {"f64", DType::Float64},    {"str", DType::String},        {"String", DType::String},
      {"string", DType::String},  {"bool", DType::Boolean},      {"boolean", DType::Boolean},
      {"Date", DType::Date},      {"date", DType::Date},         {"Datetime", DType::Datetime},
      {"datetime", DType::Datetime}};
  for (const auto& [n, t] : kTypes) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// Concat, Abs and Coalesce fall to the default. A new reducing function needs its own case here,
// as nothing else marks it as an aggregate.
bool is_aggregation(Func f) {
  switch (f) {
    case Func::Sum: case Func::Avg: case Func::Min: case Func::Max: case Func::Median: case Func::First:
    case Func::Last: case Func::Count:
      return true;
    default:
      return false;
  }
}

std::string_view func_name(Func f) {
  // Indexed by the enum value, so the order has to match Func; a value inserted in the middle of
  // the enum needs its name at the same place here.
  static constexpr std::string_view kNames[] = {"concat", "sum",  "avg",   "min", "max",     "median",
                                                "first",  "last", "count", "abs", "coalesce"};
  return kNames[static_cast<int>(f)];
}

std::string expression_text(const Node& node) {
  std::string out;
  append_text(out, node);
  return out;
}

}  // namespace gw::plugins
