// The native filter's parser: a recursive descent over the tokens of the supported grammar (with
// SQLite's precedence: OR < AND < NOT < comparison), and the literals resolved against their columns.
// Number literals are read by SQLite itself (a private connection evaluating the literal alone), so
// their value and their text form are SQLite's to the last bit.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/text/strings.h"
#include "preprocessing/transformer/frame_sql_internal.h"
#include "preprocessing/transformer/native_filter.h"
#include "preprocessing/transformer/native_filter_tokens.h"

namespace gw::frame_sql {
namespace {

constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxLikePattern = 50000;  // longer patterns are an error of like()

std::optional<NativeOp> compare_op(std::string_view op) {
  if (op == "=" || op == "==") return NativeOp::Eq;
  if (op == "<>" || op == "!=") return NativeOp::Ne;
  if (op == "<") return NativeOp::Lt;
  if (op == "<=") return NativeOp::Le;
  if (op == ">") return NativeOp::Gt;
  if (op == ">=") return NativeOp::Ge;
  return std::nullopt;
}

// `a op b` read as `b op' a`.
NativeOp mirrored(NativeOp op) {
  switch (op) {
    case NativeOp::Lt: return NativeOp::Gt;
    case NativeOp::Le: return NativeOp::Ge;
    case NativeOp::Gt: return NativeOp::Lt;
    case NativeOp::Ge: return NativeOp::Le;
    default: return op;
  }
}

// A literal before resolution: NULL, a text, or a number as written (with its sign).
struct RawLiteral {
  enum class Kind : uint8_t { Null, Text, Number } kind = Kind::Null;
  std::string text;
};

// A number literal as SQLite reads it: its value and its text (what TEXT affinity makes of it).
struct NumberValue {
  NativeValue number;
  std::string text;
};

// Reads number literals on a private connection of its own (no frame, no guard: only literals run).
class LiteralReader {
 public:
  ~LiteralReader() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  std::optional<NumberValue> read(const std::string& literal) {
    if (db_ == nullptr) {
      if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK) {
        return std::nullopt;
      }
    }
    const std::string sql = "SELECT " + literal + ", CAST(" + literal + " AS TEXT)";
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, &tail) != SQLITE_OK ||
        stmt == nullptr) {
      if (stmt != nullptr) sqlite3_finalize(stmt);
      return std::nullopt;
    }
    std::optional<NumberValue> out;
    if ((tail == nullptr || *tail == '\0') && sqlite3_column_count(stmt) == 2 && sqlite3_step(stmt) == SQLITE_ROW) {
      NumberValue v;
      const int type = sqlite3_column_type(stmt, 0);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (text != nullptr && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) {
        v.text.assign(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
        if (type == SQLITE_INTEGER) {
          v.number.kind = NativeValue::Kind::Integer;
          v.number.i = sqlite3_column_int64(stmt, 0);
        } else {
          v.number.kind = NativeValue::Kind::Real;
          v.number.d = sqlite3_column_double(stmt, 0);
        }
        if (v.number.kind == NativeValue::Kind::Integer || !std::isnan(v.number.d)) out = std::move(v);
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

NativeClass class_of(DType t) {
  switch (t) {
    case DType::Null: return NativeClass::Null;
    case DType::String:
    case DType::Date:
    case DType::Datetime:
    case DType::Time: return NativeClass::Text;
    default: return NativeClass::Number;
  }
}

bool supported_dtype(DType t) { return !is_nested(t); }

// Texts SQLite could refuse to read (longer than the connection's value limit) rule out the column.
bool texts_within_limit(const Column& col) {
  if (col.dtype() != DType::String) return true;
  const Column& plain = col.is_dictionary() ? *col.dictionary() : col;
  if (plain.size() == 0) return true;
  const uint64_t* off = plain.offsets();
  if (off[plain.size()] - off[0] <= static_cast<uint64_t>(kMaxValueBytes)) return true;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (off[i + 1] - off[i] > static_cast<uint64_t>(kMaxValueBytes)) return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::vector<NativeColumnName>& columns, const DataFrame& frame)
      : tokens_(std::move(tokens)), columns_(columns), frame_(frame) {}

  std::optional<NativeNode> parse() {
    auto root = parse_or(0);
    if (!root || peek().kind != Tok::End) return std::nullopt;
    return root;
  }

 private:
  const Token& peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  bool word(std::string_view w, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Word && t.text == w;
  }

  std::optional<NativeNode> parse_or(size_t depth) { return parse_chain(depth, "or", NativeNode::Kind::Or); }

  std::optional<NativeNode> parse_chain(size_t depth, std::string_view joiner, NativeNode::Kind kind) {
    if (depth > kMaxDepth) return std::nullopt;
    NativeNode node;
    node.kind = kind;
    while (true) {
      auto child = kind == NativeNode::Kind::Or ? parse_chain(depth + 1, "and", NativeNode::Kind::And)
                                                 : parse_not(depth + 1);
      if (!child) return std::nullopt;
      node.children.push_back(std::move(*child));
      if (!word(joiner)) break;
      ++pos_;
    }
    if (node.children.size() == 1) return std::move(node.children[0]);
    return node;
  }

  std::optional<NativeNode> parse_not(size_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    if (word("not")) {
      ++pos_;
      auto inner = parse_not(depth + 1);
      if (!inner) return std::nullopt;
      NativeNode node;
      node.kind = NativeNode::Kind::Not;
      node.children.push_back(std::move(*inner));
      return node;
    }
    auto p = parse_predicate(depth + 1);
    // What may follow a predicate: the next term, the end of a group or of the condition. Anything else
    // (a chained comparison, an operator, COLLATE, ESCAPE, ...) is SQLite's.
    if (!p) return std::nullopt;
    const Token& next = peek();
    if (next.kind == Tok::End || next.kind == Tok::RParen || word("and") || word("or")) return p;
    return std::nullopt;
  }

  // A column reference: its frame column, or none when the token names none.
  std::optional<size_t> column_of(const Token& t) const {
    if (t.kind != Tok::Ident) return std::nullopt;
    const std::string wanted = str::lower(t.text);
    for (const NativeColumnName& c : columns_) {
      if (str::lower(c.name) == wanted) return c.frame_column;
    }
    return std::nullopt;
  }

  // A literal at the cursor (consumed), or none.
  std::optional<RawLiteral> literal() {
    const Token& t = peek();
    RawLiteral lit;
    if (t.kind == Tok::String) {
      lit.kind = RawLiteral::Kind::Text;
      lit.text = t.text;
      ++pos_;
      return lit;
    }
    if (t.kind == Tok::Word && t.text == "null") {
      ++pos_;
      return lit;
    }
    if (t.kind == Tok::Number) {
      lit.kind = RawLiteral::Kind::Number;
      lit.text = t.text;
      ++pos_;
      return lit;
    }
    if (t.kind == Tok::Op && (t.text == "-" || t.text == "+") && peek(1).kind == Tok::Number) {
      lit.kind = RawLiteral::Kind::Number;
      lit.text = t.text + peek(1).text;
      pos_ += 2;
      return lit;
    }
    return std::nullopt;
  }

  // The literal as the column's comparison sees it; none when that is not certain.
  std::optional<NativeValue> resolve(const RawLiteral& lit, NativeClass cls) {
    NativeValue v;
    if (lit.kind == RawLiteral::Kind::Null) return v;
    if (lit.kind == RawLiteral::Kind::Text) {
      // A text against a number column would be converted by numeric affinity: left to SQLite.
      if (cls == NativeClass::Number) return std::nullopt;
      v.kind = NativeValue::Kind::Text;
      v.text = lit.text;
      return v;
    }
    auto number = reader_.read(lit.text);
    if (!number) return std::nullopt;
    if (cls == NativeClass::Text) {
      v.kind = NativeValue::Kind::Text;
      v.text = std::move(number->text);
      return v;
    }
    return std::move(number->number);
  }

  bool bind_column(NativeNode& node, size_t column) {
    const Column& col = *frame_.column(column);
    if (!supported_dtype(col.dtype()) || !texts_within_limit(col)) return false;
    node.column = column;
    node.column_class = class_of(col.dtype());
    return true;
  }

  // A comparison whose literal is NULL, or whose column holds nothing but NULL, is NULL on every row.
  static NativeNode always_null_if_null(NativeNode node) {
    const bool null_literal = std::any_of(node.values.begin(), node.values.end(),
                                          [](const NativeValue& v) { return v.kind == NativeValue::Kind::Null; });
    if (null_literal || node.column_class == NativeClass::Null) {
      NativeNode n;
      n.kind = NativeNode::Kind::AlwaysNull;
      return n;
    }
    return node;
  }

  NativeNode negated(NativeNode inner) {
    NativeNode node;
    node.kind = NativeNode::Kind::Not;
    node.children.push_back(std::move(inner));
    return node;
  }

  std::optional<NativeNode> compare(size_t column, NativeOp op, const RawLiteral& lit) {
    NativeNode node;
    node.kind = NativeNode::Kind::Compare;
    node.op = op;
    if (!bind_column(node, column)) return std::nullopt;
    auto v = resolve(lit, node.column_class);
    if (!v) return std::nullopt;
    node.values.push_back(std::move(*v));
    return always_null_if_null(std::move(node));
  }

  std::optional<NativeNode> parse_predicate(size_t depth) {
    if (peek().kind == Tok::LParen) {
      ++pos_;
      auto inner = parse_or(depth + 1);
      if (!inner || peek().kind != Tok::RParen) return std::nullopt;
      ++pos_;
      return inner;
    }
    if (auto column = column_of(peek())) {
      ++pos_;
      return after_column(*column);
    }
    // literal <op> column
    auto lit = literal();
    if (!lit || peek().kind != Tok::Op) return std::nullopt;
    const auto op = compare_op(peek().text);
    if (!op) return std::nullopt;
    ++pos_;
    const auto column = column_of(peek());
    if (!column) return std::nullopt;
    ++pos_;
    return compare(*column, mirrored(*op), *lit);
  }

  std::optional<NativeNode> after_column(size_t column) {
    const Token& t = peek();
    if (t.kind == Tok::Op) {
      const auto op = compare_op(t.text);
      if (!op) return std::nullopt;
      ++pos_;
      auto lit = literal();
      if (!lit) return std::nullopt;
      return compare(column, *op, *lit);
    }
    if (word("is")) {
      ++pos_;
      bool negate = false;
      if (word("not")) {
        negate = true;
        ++pos_;
      }
      if (!word("null")) return std::nullopt;
      ++pos_;
      NativeNode node;
      node.kind = negate ? NativeNode::Kind::IsNotNull : NativeNode::Kind::IsNull;
      if (!bind_column(node, column)) return std::nullopt;
      return node;
    }
    bool negate = false;
    if (word("not")) {
      negate = true;
      ++pos_;
    }
    std::optional<NativeNode> node;
    if (word("in")) {
      node = in_list(column);
    } else if (word("like")) {
      node = like(column);
    } else if (word("between")) {
      node = between(column);
    }
    if (!node) return std::nullopt;
    return negate ? negated(std::move(*node)) : std::move(*node);
  }

  std::optional<NativeNode> in_list(size_t column) {
    ++pos_;
    if (peek().kind != Tok::LParen) return std::nullopt;
    ++pos_;
    NativeNode node;
    node.kind = NativeNode::Kind::In;
    if (!bind_column(node, column)) return std::nullopt;
    while (true) {
      auto lit = literal();
      if (!lit) return std::nullopt;  // an empty list or an expression
      auto v = resolve(*lit, node.column_class);
      if (!v) return std::nullopt;
      if (v->kind == NativeValue::Kind::Null) {
        node.in_has_null = true;
      } else {
        node.values.push_back(std::move(*v));
      }
      if (peek().kind == Tok::Comma) {
        ++pos_;
        continue;
      }
      if (peek().kind != Tok::RParen) return std::nullopt;
      ++pos_;
      break;
    }
    if (node.column_class == NativeClass::Null) {
      NativeNode n;
      n.kind = NativeNode::Kind::AlwaysNull;
      return n;
    }
    return node;
  }

  std::optional<NativeNode> like(size_t column) {
    ++pos_;
    auto lit = literal();
    if (!lit || lit->kind == RawLiteral::Kind::Number) return std::nullopt;
    NativeNode node;
    node.kind = NativeNode::Kind::Like;
    if (!bind_column(node, column)) return std::nullopt;
    if (node.column_class == NativeClass::Number) return std::nullopt;  // numbers read as texts: SQLite's
    NativeValue v;
    if (lit->kind == RawLiteral::Kind::Text) {
      if (lit->text.size() > kMaxLikePattern) return std::nullopt;
      v.kind = NativeValue::Kind::Text;
      v.text = lit->text;
    }
    node.values.push_back(std::move(v));
    return always_null_if_null(std::move(node));
  }

  // x BETWEEN a AND b is x >= a AND x <= b.
  std::optional<NativeNode> between(size_t column) {
    ++pos_;
    auto low = literal();
    if (!low || !word("and")) return std::nullopt;
    ++pos_;
    auto high = literal();
    if (!high) return std::nullopt;
    auto ge = compare(column, NativeOp::Ge, *low);
    auto le = compare(column, NativeOp::Le, *high);
    if (!ge || !le) return std::nullopt;
    NativeNode node;
    node.kind = NativeNode::Kind::And;
    node.children.push_back(std::move(*ge));
    node.children.push_back(std::move(*le));
    return node;
  }

  std::vector<Token> tokens_;
  const std::vector<NativeColumnName>& columns_;
  const DataFrame& frame_;
  LiteralReader reader_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<NativeNode> parse_native_filter(std::string_view normalized, const std::vector<NativeColumnName>& columns,
                                              const DataFrame& frame) {
  auto tokens = tokenize_native_filter(normalized);
  if (!tokens) return std::nullopt;
  Parser parser(std::move(*tokens), columns, frame);
  return parser.parse();
}

}  // namespace gw::frame_sql
