// The Transformer's rule sets and small column-list operations: float rules from the two pointers
// with their fall-backs, replacement order, empty columns, error-column names and renaming.
#include "preprocessing/transformer/transformer.h"

#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::make_transformer;

// Position 0 limits rfind to a match at the very start, so a result of 0 means the message begins
// with the prefix; whatever the parser adds after it is left open.
TEST(TransformerCreate, BadJsonIsAnError) {
  auto t = Transformer::create("{not json");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("Failed to parse config JSON: ", 0), 0u) << t.error().message();
}

TEST(TransformerCreate, FloatRuleSources) {
  const FloatRule def = default_float_rule();
  EXPECT_EQ(def.pattern, R"(^[\s\u00A0]*[\d\s.,]+[\s\u00A0]*$)");
  EXPECT_EQ(def.pattern.size(), 33u);
  // Each case lists the patterns expected in rule order. In the last one the empty pattern, the
  // object without a pattern and the bare 5 are dropped, and a, b and c keep their order.
  struct Case {
    const char* config;
    std::vector<std::string> patterns;
  } cases[] = {
      {"{}", {def.pattern}},
      {R"({"transform":{"float_rules":[]}})", {def.pattern}},
      // A present non-array under /transform does not fall back to /read.
      {R"({"transform":{"float_rules":null},"read":{"float_rules":[{"pattern":"r"}]}})", {def.pattern}},
      {R"({"transform":{"float_rules":{"pattern":"x"}},"read":{"float_rules":[{"pattern":"r"}]}})", {def.pattern}},
      {R"({"read":{"float_rules":[{"pattern":"r"}]}})", {"r"}},
      {R"({"transform":{"float_rules":[{"pattern":""},{"replaces":{}},5,{"pattern":"a"},{"pattern":"b"},{"pattern":"c"}]}})",
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    const Transformer t = make_transformer(c.config);
    std::vector<std::string> got;
    for (const FloatRule& r : t.float_rules()) got.push_back(r.pattern);
    EXPECT_EQ(got, c.patterns) << c.config;
  }
  // A malformed replaces does not cost the rule itself: the array gives p an empty map, and q
  // loses just the entry whose value is not text.
  const Transformer t = make_transformer(
      R"({"transform":{"float_rules":[{"pattern":"p","replaces":[1,2]},{"pattern":"q","replaces":{"a":"b","n":5}}]}})");
  ASSERT_EQ(t.float_rules().size(), 2u);
  EXPECT_TRUE(t.float_rules()[0].replaces.empty());
  EXPECT_EQ(t.float_rules()[1].replaces, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_FALSE(t.date_rules().empty());
}

// Removals are pairs with an empty replacement. Rule q shows why they go first: "1.234,5" loses
// its dot and then becomes "1234.5", while plain byte order, with the comma ahead of the dot,
// would turn it into "1.234.5" and then "12345".
TEST(OrderedReplacements, RemovalsFirstThenByteOrder) {
  FloatRules rules{FloatRule{"p", {{"b", "x"}, {"a", "y"}, {" ", ""}}}, default_float_rule(),
                   FloatRule{"q", {{".", ""}, {",", "."}}}};
  EXPECT_EQ(*ordered_replacements(rules, 0), (ReplacementPairs{{" ", ""}, {"a", "y"}, {"b", "x"}}));
  EXPECT_EQ(*ordered_replacements(rules, 1), (ReplacementPairs{{" ", ""}, {",", "."}}));
  EXPECT_EQ(*ordered_replacements(rules, 2), (ReplacementPairs{{".", ""}, {",", "."}}));
  // An index one past the last rule gives no value rather than an empty list.
  EXPECT_FALSE(ordered_replacements(rules, 3).has_value());
}

TEST(ColumnLists, EmptyColumnsErrorColumnsAndRenaming) {
  // One value is enough to keep a off the list; b is a text column holding just nulls, and c has
  // the Null type itself.
  const DataFrame f = frame_of({"a", "b", "c"}, {make_string_column({"x", std::nullopt}),
                                                 make_string_column({std::nullopt, std::nullopt}),
                                                 Column::nulls(DType::Null, 2)});
  const auto empty = all_null_columns(f);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0], (std::pair<size_t, std::string>{1, "b"}));
  EXPECT_EQ(empty[1], (std::pair<size_t, std::string>{2, "c"}));
  EXPECT_EQ(all_null_columns(f.head(0)).size(), 3u);  // no rows: every column is empty

  // The name has to end in "_errors", so "errors" fails, and names ending in "parsing_errors" are
  // left out even with a prefix.
  EXPECT_EQ(error_column_names({"amount_errors", "_errors", "parsing_errors", "sheet_parsing_errors", "errors", "x"}),
            (std::vector<std::string>{"amount_errors", "_errors"}));

  auto renamed = rename_columns(f, {{"b", "B"}});
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->names(), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_FALSE(rename_columns(f, {{"b", "a"}}).ok());  // names must stay unique
}

}  // namespace
}  // namespace gw
