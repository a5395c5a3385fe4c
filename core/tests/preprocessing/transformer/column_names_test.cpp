// Column-name cleaning, uniqueness per sheet and the fuzzy measure used for anchors.
#include "preprocessing/transformer/column_names.h"

#include <gtest/gtest.h>

#include "preprocessing/transformer/fuzzy_match.h"
#include "settings/job_options.h"

namespace gw {
namespace {

// A run of disallowed characters becomes one underscore, and underscores at either end are
// dropped: in "Сумма, руб." the comma and space give one, the final dot none. The digit check
// applies to the trimmed and folded name, so "_1st" and "²" both get the Col_ prefix.
TEST(SanitizeColumnName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Сумма, руб.", "Сумма_руб"},
      {"  Дата  ", "Дата"},
      {"Café №1", "Cafe_No1"},
      {"ﬁeld", "field"},
      {"2024", "Col_2024"},
      {"²", "Col_2"},
      {"_1st", "Col_1st"},
      {"", "EmptyColumn"},
      {"___", "EmptyColumn"},
      {"!!!", "EmptyColumn"},
      {"€", "EmptyColumn"},
      {"Країна", "Кра_на"},
      {"Ёлка ёж", "Ёлка_ёж"},
      {"a\xff" "b", "a_b"},  // an ill-formed byte is a disallowed character
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_column_name_text(c.in), c.out) << c.in;

  std::string cyr;
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would keep only 50
  // of them; the limit counts characters.
  for (int i = 0; i < 150; ++i) cyr += "ж";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "ж";
  EXPECT_EQ(sanitize_column_name_text(cyr), expected);
  // The added prefix counts toward the limit: "Col_1" takes 5 of the 100 characters, which leaves
  // room for 95 of the 120 letters.
  EXPECT_EQ(sanitize_column_name_text("1" + std::string(120, 'a')), "Col_1" + std::string(95, 'a'));
}

TEST(SanitizeColumnName, SwitchedOffOnlyByBooleanFalse) {
  const Json off_json = Json::parse(R"({"transform":{"sanitize_column_names":false}})");
  const Json text_json = Json::parse(R"({"transform":{"sanitize_column_names":"false"}})");
  const auto off = parse_job_options(&off_json).transform.sanitize_column_names;
  const auto text = parse_job_options(&text_json).transform.sanitize_column_names;
  EXPECT_EQ(sanitize_column_name(off, "Сумма, руб."), "Сумма, руб.");
  // With cleaning off an empty name stays empty; the EmptyColumn fallback is part of the cleaning.
  EXPECT_EQ(sanitize_column_name(off, ""), "");
  EXPECT_EQ(sanitize_column_name(text, "Сумма, руб."), "Сумма_руб");
  EXPECT_EQ(sanitize_column_name(std::nullopt, "a b"), "a_b");
}

// A suffixed name is taken like any other. In the second case the last "A" skips "A_1", already
// used, and becomes "A_2"; in the third, "A_1" was handed to the second "A", so the later proposal
// "A_1" becomes "A_1_1".
TEST(MakeUniqueColumnName, SuffixesPerRun) {
  struct Case {
    std::vector<std::string> proposals;
    std::vector<std::string> expected;
  } cases[] = {
      {{"Date", "Date", "Date"}, {"Date", "Date_1", "Date_2"}},
      {{"A", "A_1", "A"}, {"A", "A_1", "A_2"}},
      {{"A", "A", "A_1"}, {"A", "A_1", "A_1_1"}},
  };
  for (const auto& c : cases) {
    NameRecords records;  // each sheet starts empty
    std::vector<std::string> got;
    for (const auto& p : c.proposals) got.push_back(make_unique_column_name(p, records));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(JaroWinkler, KnownValues) {
  // All six letters match with one transposition: (1 + 1 + 5/6) / 3 = 0.9444. The shared prefix
  // "mar" then adds 3 * 0.1 * (1 - 0.9444), giving 0.9611 on the next line.
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro_winkler_similarity("martha", "marhta"), 0.961111, 1e-5);
  EXPECT_NEAR(jaro_winkler_similarity("dwayne", "duane"), 0.84, 1e-5);
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity("total", "total"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity("abc", ""), 0.0);
  // Characters, not bytes: one differing Cyrillic letter out of five.
  EXPECT_NEAR(jaro_winkler_similarity("сумма", "сумми"), jaro_winkler_similarity("summa", "summi"), 1e-12);
  // Megabyte names are compared by their first 256 characters.
  const std::string huge(1 << 20, 'a');
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity(huge, huge + "b"), 1.0);
}

}  // namespace
}  // namespace gw
