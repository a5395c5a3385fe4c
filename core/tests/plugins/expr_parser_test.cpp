// The expression grammar: precedence and associativity shown through the fully parenthesised form,
// keyword look-ahead, literals, function arity and names, every compile error with its exact text, and
// the length and nesting limits.
#include <gtest/gtest.h>

#include <string>

#include "plugins/expr_parser.h"

namespace gw::plugins {
namespace {

// Both outcomes of compiling an expression are turned into one string, either the tree printed
// with its parentheses or "ERR " and the message, so a single table can cover grammar and errors
// alike. Tests that need more than this text, such as the list of referenced columns or the shape
// of the root node, call compile_step_expression directly and check ok() before using the value.
// The limits are probed on both sides of their bounds, and the type names of cast are checked
// through parse_cast_type alone.
std::string parsed(const std::string& text) {
  auto r = compile_step_expression(text);
  if (!r.ok()) return "ERR " + r.error().message();
  return expression_text(*r.value().root);
}

struct Case {
  const char* text;
  const char* expected;  // parenthesised form, or "ERR " and the message
};

// Unary minus binds tighter than "*", while "not" binds looser than a comparison, so "not a = b"
// negates the whole comparison. The else branch takes everything that follows: "else 2 or x"
// becomes (2 or x). An "if" inside an operand needs parentheses, because after "1 +" the word is
// read as a function name. Integers too large for 64 signed bits, such as 12345678901234567890,
// become floats.
TEST(ExprParser, GrammarTable) {
  // Error positions count from 0. In "a = b = c" the first comparison is complete, comparisons do
  // not chain, and the rest "= c" starts at position 6. Text left over after a complete expression
  // is quoted as it stands, whereas a missing operand shows the single character found as
  // Some(...), or None at the end of the text.
  const Case cases[] = {
      // Precedence and associativity.
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"10 - 3 - 2", "((10 - 3) - 2)"},
      {"-x * 2", "((-x) * 2)"},
      {"not a = b", "(not (a = b))"},
      {"a or b and c", "(a or (b and c))"},
      {"a and b or c and d", "((a and b) or (c and d))"},
      {"8 / 4 / 2", "((8 / 4) / 2)"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"a >= 1", "(a >= 1)"},
      {"a<=1", "(a <= 1)"},
      {"a != \"x\"", "(a != \"x\")"},
      {"a < b", "(a < b)"},
      {"- - 5", "(-(-5))"},
      // Keywords only as whole words where the grammar looks for them.
      {"iffy + notes + order + andrea", "(((iffy + notes) + order) + andrea)"},
      {"1and 2", "(1 and 2)"},
      {"if (a > 1) then \"big\" else \"small\"", "(if (a > 1) then \"big\" else \"small\")"},
      {"if (c) then 1 else 2 or x", "(if c then 1 else (2 or x))"},
      {"1 + (if (c) then 2 else 3)", "(1 + (if c then 2 else 3))"},
      {"if (a) then if (b) then 1 else 2 else 3", "(if a then (if b then 1 else 2) else 3)"},
      // Literals.
      {"null", "null"},
      {"true and false", "(true and false)"},
      {"1.", "1.0"},
      {"2.5", "2.5"},
      {"12345678901234567890", "1.2345678901234567e19"},
      {"\"a\\\"b\\\\c\\nd\\te\"", "\"a\"b\\c\nd\te\""},
      {"\"line\nbreak\"", "\"line\nbreak\""},
      {"1e5", "ERR unexpected token at position 1: 'e5'"},
      {"сумма * 2", "(сумма * 2)"},
      {"_x1 + x_2", "(_x1 + x_2)"},
      // Functions.
      {"count(*)", "count(*)"},
      {"count( * )", "count(*)"},
      {"count(x)", "count(x)"},
      {"sum (x)", "sum(x)"},
      {"concat(a, \"-\", b)", "concat(a, \"-\", b)"},
      {"coalesce(a, b, 0)", "coalesce(a, b, 0)"},
      {"abs(-x)", "abs((-x))"},
      {"cast(x, \"i64\")", "cast(x, i64)"},
      {"cast(x , \"Datetime\" )", "cast(x, datetime[μs])"},
      // Errors, in the grammar's own words.
      {"", "ERR empty expression"},
      {" \t\n ", "ERR empty expression"},
      {"a = b = c", "ERR unexpected token at position 6: '= c'"},
      {"x +", "ERR unexpected token at position 3: None"},
      {"a == b", "ERR unexpected token at position 3: Some('=')"},
      {"a <> b", "ERR unexpected token at position 3: Some('>')"},
      {"a ! b", "ERR unexpected token at position 2: '! b'"},
      {"x = 'y'", "ERR unexpected token at position 4: Some('\\'')"},
      {"x = \\", "ERR unexpected token at position 4: Some('\\\\')"},
      {"x + \u00ad", "ERR unexpected token at position 4: Some('\\u{ad}')"},
      {"if a then 1 else 2", "ERR expected '(', got 'a'"},
      {"if (a) 1 else 2", "ERR expected keyword 'then', got '<end>'"},
      {"if (a) then 1 otherwise 2", "ERR expected keyword 'else', got 'otherwise'"},
      {"if (a then 1 else 2", "ERR expected ')', got 't'"},
      {"(a + b", "ERR expected ')', got '<end>'"},
      {"1 + if (c) then 2 else 3", "ERR unknown function 'if' (allowed: concat, sum, avg, min, max, median, first, last, count, abs, coalesce, cast)"},
      {"1.2.3", "ERR invalid number '1.2.3': invalid float literal"},
      {"\"a\\q\"", "ERR unknown escape '\\q'"},
      {"\"abc\\", "ERR unterminated escape sequence"},
      {"\"abc", "ERR unterminated string literal"},
      {"SUM(x)", "ERR unknown function 'SUM' (allowed: concat, sum, avg, min, max, median, first, last, count, abs, coalesce, cast)"},
      {"sum()", "ERR sum takes exactly 1 argument"},
      {"abs(a, b)", "ERR abs takes exactly 1 argument"},
      {"sum(x,)", "ERR unexpected token at position 6: Some(')')"},
      {"sum(x", "ERR expected ',' or ')' in function arguments"},
      {"count(x, y)", "ERR count takes exactly 1 argument (or '*')"},
      {"count(*", "ERR expected ')', got '<end>'"},
      {"concat()", "ERR concat requires at least 1 argument"},
      {"coalesce(a)", "ERR coalesce requires at least 2 arguments"},
      {"nope(1 +)", "ERR unexpected token at position 8: Some(')')"},  // arguments before the name
      {"cast(x, \"Int64\")", "ERR unknown type 'Int64' in cast (allowed: u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, String, bool, Date, Datetime)"},
      {"cast(x, i64)", "ERR expected '\"', got 'i'"},
      {"cast(x \"i64\")", "ERR expected ',', got '\"'"},
  };
  // The text is printed on failure because every case shares this one line.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << "text: " << c.text;
}

TEST(ExprParser, ReferencedColumnsInOrderWithRepeats) {
  auto r = compile_step_expression("a + b * a > count(*) and concat(c, \"a\") = d");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Columns come in reading order and "a" appears twice. count(*) adds no column, and the literal
  // "a" inside concat is a text, not a reference.
  EXPECT_EQ(r.value().columns, (std::vector<std::string>{"a", "b", "a", "c", "d"}));
  auto none = compile_step_expression("1 + 2 = 3");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().columns.empty());
}

TEST(ExprParser, LengthCountsCharactersAfterTheEmptyCheck) {
  // These 20000 blanks are over the length limit too, so the message shows that the empty check
  // runs first.
  EXPECT_EQ(parsed(std::string(20000, ' ')), "ERR empty expression");
  // Trailing blanks count towards the length: 1 + 10000 = 10001.
  EXPECT_EQ(parsed("a" + std::string(10000, ' ')), "ERR expression too long (10001 > 10000 chars)");
  // 10000 Cyrillic letters are 20000 bytes and still within the limit.
  std::string cyr;
  for (int i = 0; i < 10000; ++i) cyr += "ж";
  // A bare column name prints as itself, so the expected text equals the input.
  EXPECT_EQ(parsed(cyr), cyr);
  // A megabyte of text is refused by its length, without parsing.
  EXPECT_EQ(parsed(std::string(1 << 20, '(')), "ERR expression too long (1048576 > 10000 chars)");
}

// Parentheses, unary minus, "not" and the else branch each nest in their own way, and each has to
// count against the limit. A path that did not count could recurse as deep as the text is long.
TEST(ExprParser, NestingLimit) {
  auto nested = [](int pairs) { return std::string(pairs, '(') + "x" + std::string(pairs, ')'); };
  // Parentheses around a bare name leave no trace in the printed form, so 49 pairs still give "x".
  // The 50th pair is the first one refused.
  EXPECT_EQ(parsed(nested(49)), "x");
  EXPECT_EQ(parsed(nested(50)), "ERR expression nesting too deep (limit 50)");
  // Only the start is compared, enough to show that the minus signs parsed into nested nodes.
  EXPECT_EQ(parsed(std::string(49, '-') + "x").substr(0, 3), "(-(");
  EXPECT_EQ(parsed(std::string(50, '-') + "x"), "ERR expression nesting too deep (limit 50)");
  std::string nots;
  for (int i = 0; i < 60; ++i) nots += "not ";
  EXPECT_EQ(parsed(nots + "x"), "ERR expression nesting too deep (limit 50)");
  std::string ifs;
  for (int i = 0; i < 60; ++i) ifs += "if (c) then 1 else ";
  EXPECT_EQ(parsed(ifs + "2"), "ERR expression nesting too deep (limit 50)");
  // A long flat chain stays within the limit and stays flat (no deep tree to walk or free).
  std::string chain = "a";
  // One "a" and 4999 times "+a" make 9999 characters, just inside the length limit of 10000.
  for (int i = 0; i < 4999; ++i) chain += "+a";
  auto r = compile_step_expression(chain);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().root->kind, NodeKind::Arith);
  // All 5000 operands hang from one node. A node per "+" would give a tree 4999 levels deep.
  EXPECT_EQ(r.value().root->children.size(), 5000u);
}

// Names match exactly, by case and without trimming: "Date" and "date" are accepted, "DATE" and "
// i64" are not. Spellings such as "str", "boolean" and "datetime" work although the error message
// for an unknown type does not list them.
TEST(ExprParser, CastTypeNames) {
  const std::pair<const char*, DType> ok[] = {
      {"u8", DType::UInt8},     {"u16", DType::UInt16},    {"u32", DType::UInt32},       {"u64", DType::UInt64},
      {"i8", DType::Int8},      {"i16", DType::Int16},     {"i32", DType::Int32},        {"i64", DType::Int64},
      {"f32", DType::Float32},  {"f64", DType::Float64},   {"str", DType::String},       {"String", DType::String},
      {"string", DType::String}, {"bool", DType::Boolean}, {"boolean", DType::Boolean},  {"Date", DType::Date},
      {"date", DType::Date},    {"Datetime", DType::Datetime}, {"datetime", DType::Datetime}};
  // The result is an optional, and an empty one compares unequal to any DType, so an unknown name
  // fails here without being dereferenced.
  for (const auto& [name, t] : ok) EXPECT_EQ(parse_cast_type(name), t) << name;
  for (const char* bad : {"Int64", "I64", "float", "Bool", "DATE", "", " i64"}) {
    EXPECT_FALSE(parse_cast_type(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace gw::plugins
