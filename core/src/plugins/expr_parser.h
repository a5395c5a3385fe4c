// The expression language of plugin steps: `compile_step_expression` turns one formula (a filter's
// `where`, an assign's `expr`, an aggregate spec) into an expression tree plus the column names it
// refers to, in order of appearance with repeats. The compiler never sees data; checking that the
// columns exist is the caller's job. Left-associative chains (a + b - c, a and b and c) are kept flat
// in one node, so the tree's depth is bounded by the nesting limit however long the text is.
// Pure functions: safe on any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dtype.h"
#include "frame/value.h"
#include "base/result.h"

namespace gw::plugins {

inline constexpr size_t kMaxExpressionChars = 10000;
inline constexpr int kMaxExpressionDepth = 50;

enum class NodeKind : uint8_t {
  Literal,    // literal
  Column,     // name
  Negate,     // children[0]
  Not,        // children[0]
  Arith,      // children joined left to right by arith_ops (size children-1)
  And,        // children, left to right
  Or,         // children, left to right
  Compare,    // children[0] cmp children[1]
  If,         // children: condition, then, else
  Call,       // func over children
  CountRows,  // count(*)
  Cast,       // children[0] converted to cast_to
};

enum class ArithOp : uint8_t { Add, Sub, Mul, Div };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
enum class Func : uint8_t { Concat, Sum, Avg, Min, Max, Median, First, Last, Count, Abs, Coalesce };

struct Node {
  NodeKind kind = NodeKind::Literal;
  Value literal;      // Literal: null (monostate), bool, int64_t, double or text
  std::string name;   // Column
  CmpOp cmp = CmpOp::Eq;
  Func func = Func::Concat;
  DType cast_to = DType::Null;
  std::vector<ArithOp> arith_ops;
  std::vector<std::unique_ptr<Node>> children;
};

struct CompiledExpression {
  std::unique_ptr<Node> root;
  std::vector<std::string> columns;  // every column reference, in order, repeats kept
};

Result<CompiledExpression> compile_step_expression(std::string_view text);

// Type names of cast(...) and of the transform step's cast operation; none for an unknown name.
std::optional<DType> parse_cast_type(std::string_view name);

// True for the functions that reduce their argument to one value (per group inside an aggregate).
bool is_aggregation(Func f);
std::string_view func_name(Func f);

// Fully parenthesised text of a tree, for tests and diagnostics: (1 + (2 * 3)), (not (a = b)).
std::string expression_text(const Node& node);

}  // namespace gw::plugins
