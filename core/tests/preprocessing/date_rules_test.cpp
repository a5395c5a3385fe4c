// Date rules: format regexes, rule lists from configuration and custom_dates.json, regex caches,
// best-rule choice and reading texts with a format (Russian month names included).
#include "preprocessing/date_rules.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace gw {
namespace {

// The search counts as a full match because the regexes from format_to_regex are anchored with ^
// and $. A regex that does not compile comes back as null: that fails the test with the regex text
// and returns false, so the null is not dereferenced.
bool full_match(const DateRule& rule, std::string_view text) {
  RegexPtr re = cached_regex(rule.regex);
  EXPECT_NE(re, nullptr) << rule.regex;
  return re && re->search(text);
}

// Derives the regex from the format, the same pairing that DefaultsInOrder demands of the built-in
// rules.
DateRule rule_of(std::string_view format) { return DateRule{format_to_regex(format), std::string(format)}; }

TEST(FormatToRegex, EscapesAndPlaceholders) {
  // Day and month take one or two digits, so both "05.03.2024" and "5.3.2024" pass. The blank
  // class around the date names U+00A0 so that no-break spaces are tolerated at both ends.
  EXPECT_EQ(format_to_regex("%d.%m.%Y"), "(?i)^[\\s\\u00A0]*\\d{1,2}\\.\\d{1,2}\\.\\d{4}[\\s\\u00A0]*$");
  // The hyphen is escaped like the dot, while a space between placeholders stays as it is.
  // Changing either alters the regex text, which is also what the caches compare.
  EXPECT_EQ(format_to_regex("%Y-%m-%d %H:%M:%S"),
            "(?i)^[\\s\\u00A0]*\\d{4}\\-\\d{1,2}\\-\\d{1,2} \\d{1,2}:\\d{1,2}:\\d{1,2}[\\s\\u00A0]*$");
  // Unknown placeholders stay literal; %T is the letter T.
  EXPECT_EQ(format_to_regex("%j%T"), "(?i)^[\\s\\u00A0]*%jT[\\s\\u00A0]*$");
}

TEST(FormatToRegex, MatchingTable) {
  // An untrimmed format keeps its blanks as required characters besides the optional ones at the
  // ends. So "  %d.%m.%Y " needs two leading spaces and one trailing space: "05.03.2024" fails and
  // "  05.03.2024 " passes.
  struct Case {
    const char* format;
    const char* text;
    bool match;
  } cases[] = {
      {"%d.%m.%Y", " 05.03.2024\xC2\xA0", true},  // leading blank, trailing no-break space
      {"%d.%m.%Y", "5.3.2024", true},
      {"%Y-%m-%d", "2024-03-05x", false},
      {"%d %b %Y", "5 мар 2024", true},
      {"%d %b %Y", "05 MAR 2024", true},
      {"%d %b %Y", "5 МАРТА 2024", true},
      {"%d %b %Y", "5 ма 2024", false},  // two letters are not a month
      {"  %d.%m.%Y ", "05.03.2024", false},  // untrimmed format demands its blanks
      {"  %d.%m.%Y ", "  05.03.2024 ", true},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T10:00:00+03:00", true},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T10:00:00Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full_match(rule_of(c.format), c.text), c.match) << c.format << " / " << c.text;
  }
  // No built-in rule takes a date with trailing text.
  for (const auto& r : default_date_rules()) EXPECT_FALSE(full_match(r, "2024-03-05x")) << r.format;
}

// The order is part of the contract: best_date_rule returns an index into this list and settles
// ties for the lower index, so moving a format changes which one wins on ambiguous columns.
TEST(DateRules, DefaultsInOrder) {
  std::vector<std::string> formats;
  for (const auto& r : default_date_rules()) {
    formats.push_back(r.format);
    EXPECT_EQ(r.regex, format_to_regex(r.format));
  }
  EXPECT_EQ(formats, (std::vector<std::string>{"%d.%m.%Y", "%Y-%m-%d", "%d/%m/%Y", "%Y-%m-%d %H:%M:%S",
                                                "%d.%m.%Y %H:%M:%S", "%d/%m/%Y %H:%M:%S"}));
}

TEST(DateRules, FromListSkipsUnusableEntries) {
  // Two entries survive: the object, through its "f" text, and the plain "%Y". Blank strings, a
  // lone no-break space, numbers, null, arrays and objects without "f" are skipped without failing
  // the whole list.
  Json entries = Json::parse(R"(["   ", 5, {"e": "x"}, {"f": "%d-%m-%Y", "e": "y"}, null, [], "\u00A0", "%Y"])");
  DateRules rules = date_rules_from_list(entries);
  // An assertion, because the next lines index into the list.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].format, "%d-%m-%Y");
  EXPECT_EQ(rules[1].format, "%Y");
  // A blank string is still returned as text here, with its spaces kept. Dropping blank formats is
  // a separate step of date_rules_from_list, while a non-text entry such as 3 already yields
  // nothing at this level.
  EXPECT_EQ(date_format_entry_text(Json("  ")), std::optional<std::string>("  "));
  EXPECT_EQ(date_format_entry_text(Json(3)), std::nullopt);
}

TEST(DateRules, FromJobOptionsLookupOrder) {
  // Taken from the function itself instead of being spelled out, since custom rules can replace
  // the built-in ones and the list then differs between environments.
  const DateRules fallback = date_rules_from_formats({});  // custom rules or the built-in ones
  ASSERT_FALSE(fallback.empty());
  // The "transform" key wins by being present, not by being usable: with [] or null there, the
  // formats under "read" are not consulted and the fallback applies. A bare string in place of an
  // array also leads to the fallback.
  struct Case {
    const char* config;
    std::vector<std::string> formats;  // empty: the fallback list
  } cases[] = {
      {R"({"read": {"date_formats": ["%Y.%m.%d"]}})", {"%Y.%m.%d"}},
      {R"({"transform": {"date_formats": []}, "read": {"date_formats": ["%Y.%m.%d"]}})", {}},
      {R"({"transform": {"date_formats": null}, "read": {"date_formats": ["%Y.%m.%d"]}})", {}},
      {R"({"transform": {"date_formats": ["  ", 5, {"f": "%d-%m-%Y"}]}})", {"%d-%m-%Y"}},
      {R"({"transform": {"date_formats": "%d"}})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    Json cfg = Json::parse(c.config);
    DateRules got = date_rules_from_formats(parse_job_options(&cfg).transform.date_formats);
    if (c.formats.empty()) {
      // Whole rules are compared here, regex texts included, while the explicit lists below are
      // compared by format.
      EXPECT_EQ(got, fallback) << c.config;
      continue;
    }
    std::vector<std::string> formats;
    for (const auto& r : got) formats.push_back(r.format);
    EXPECT_EQ(formats, c.formats) << c.config;
  }
}

// Gives each test four empty directories, a to d, under a temporary root. The test name in the
// path keeps the tests of this fixture apart.
class CustomDatesDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("gw_custom_dates_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left; an old custom_dates.json would
    // otherwise change which directory wins.
    std::filesystem::remove_all(root_);
    for (const char* d : {"a", "b", "c", "d"}) std::filesystem::create_directories(root_ / d);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The stream is a temporary, so it is closed and flushed at the end of the statement, before a
  // loader opens the file.
  void write(const char* dir, const std::string& text) { std::ofstream(root_ / dir / "custom_dates.json") << text; }
  // The order of this list is the search order that FirstUsableFileWins relies on.
  std::vector<std::string> dirs() const {
    return {(root_ / "a").string(), (root_ / "b").string(), (root_ / "c").string(), (root_ / "d").string()};
  }
  std::filesystem::path root_;
};

TEST_F(CustomDatesDirs, FirstUsableFileWins) {
  write("a", "{}");                  // not an array
  write("b", "[\"  \", 7]");         // an array without a usable entry
  write("c", "[\"%d.%m.%y\"]");
  write("d", "[\"%Y\"]");
  // Files a and b are passed over although they exist and parse: what counts is at least one
  // usable entry. The search then settles on c, and "%Y" from d is not merged in.
  auto rules = load_custom_dates_from(dirs());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].format, "%d.%m.%y");
}

// Unparsable text in a, no file in b and d, and an empty array in c all count as unusable. The
// result is no value, not an empty rule list, so a caller can tell when to fall back.
TEST_F(CustomDatesDirs, NoneUsable) {
  write("a", "not json");
  write("c", "[]");
  EXPECT_FALSE(load_custom_dates_from(dirs()).has_value());
}

TEST(DateRules, CustomDatesLoadedOnce) {
  // Compares addresses, not contents: both calls must hand out the same object.
  const auto* first = &load_custom_dates();
  EXPECT_EQ(first, &load_custom_dates());
}

TEST(RegexCaches, SetSharedPerRegexTexts) {
  DateRules a = default_date_rules();
  DateRules b = default_date_rules();
  for (auto& r : b) r.format = "other " + r.format;  // formats do not matter, regex texts do
  auto s1 = cached_regex_set(a);
  auto s2 = cached_regex_set(b);
  // Must come before the comparison, since two null pointers would also be equal and hide a failed
  // build.
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1.get(), s2.get());
  // Null stands for an empty list as well as for a list with a regex that does not compile, so
  // callers have to check the pointer before use.
  EXPECT_EQ(cached_regex_set({}), nullptr);
  EXPECT_EQ(cached_regex_set({DateRule{"(unclosed", "x"}}), nullptr);
  EXPECT_EQ(cached_regex("(unclosed"), nullptr);
  EXPECT_EQ(cached_regex("^a+$").get(), cached_regex("^a+$").get());
  // Texts that concatenate alike are different lists.
  EXPECT_NE(siphash13_zero_key("ab\xFF" "c\xFF", 5), siphash13_zero_key("a\xFF" "bc\xFF", 5));
}

TEST(RegexCaches, SipHashReferenceValues) {
  // Reference values: another SipHash-1-3 implementation with both keys zero.
  EXPECT_EQ(siphash13_zero_key("a", 1), 4644417185603328019ULL);
  // The lengths exercise different block paths: 1 byte is less than one 8-byte word, 8 bytes fill
  // exactly one, and 20 bytes make two words plus a tail of 4.
  EXPECT_EQ(siphash13_zero_key("abcdefgh", 8), 4574395652268504554ULL);
  EXPECT_EQ(siphash13_zero_key("hello world, siphash", 20), 10848750596734098677ULL);
}

TEST(BestDateRule, CountsAndTies) {
  const DateRules rules = default_date_rules();
  // The result is a pair of rule index and match count. The first and third texts match rule 0 and
  // the second matches rule 1, which gives index 0 with count 2.
  auto best = best_date_rule({"01.02.2024", "2024-02-01", "03.02.2024"}, rules);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->first, 0u);
  EXPECT_EQ(best->second, 2u);
  // One match each for rules 0 and 1, so the lower index wins.
  auto tie = best_date_rule({"01.02.2024", "2024-02-01"}, rules);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->first, 0u);
  // Missing texts are allowed in the input and match nothing. With no match at all there is no
  // best rule, instead of rule 0 with count 0.
  EXPECT_FALSE(best_date_rule({std::string("abc"), std::nullopt}, rules).has_value());
  // One text counts for every rule it matches.
  DateRules two = {rule_of("%d.%m.%Y"), rule_of("%m.%d.%Y")};
  // Both formats produce the same regex, as day and month are each one or two digits. Each rule
  // therefore gets count 1, and list order alone picks day before month.
  auto both = best_date_rule({"01.02.2024"}, two);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, 0u);
  EXPECT_EQ(both->second, 1u);
}

TEST(ParseDateWithFormat, Table) {
  // The parser checks the calendar, not just the shape: 29.02.2024 passes and 29.02.2023 fails.
  // Two-digit years split by century, 24 giving 2024 and 99 giving 1999. It reads %T as a time,
  // whereas format_to_regex turns it into the letter T.
  struct Case {
    const char* text;
    const char* format;
    bool ok;
    int y;
    unsigned m, d, hh, mi, ss;
  } cases[] = {
      {"05.03.2024", "%d.%m.%Y", true, 2024, 3, 5, 0, 0, 0},
      {" 5.3.2024\xC2\xA0", "%d.%m.%Y", true, 2024, 3, 5, 0, 0, 0},
      {"2024-03-05 13:04:59", "%Y-%m-%d %H:%M:%S", true, 2024, 3, 5, 13, 4, 59},
      {"5 марта 2024", "%d %B %Y", true, 2024, 3, 5, 0, 0, 0},
      {"5 мар 2024", "%d %b %Y", true, 2024, 3, 5, 0, 0, 0},
      {"05 МАЯ 2024", "%d %b %Y", true, 2024, 5, 5, 0, 0, 0},
      {"1 май 2024", "%d %B %Y", true, 2024, 5, 1, 0, 0, 0},
      {"12 сентября 2023", "%d %B %Y", true, 2023, 9, 12, 0, 0, 0},
      {"12 сент 2023", "%d %b %Y", true, 2023, 9, 12, 0, 0, 0},
      {"31 декабря 1999", "%d %B %Y", true, 1999, 12, 31, 0, 0, 0},
      {"7 Jan 2024", "%d %b %Y", true, 2024, 1, 7, 0, 0, 0},
      {"7 JULY 2024", "%d %B %Y", true, 2024, 7, 7, 0, 0, 0},
      {"5 ма 2024", "%d %b %Y", false, 0, 0, 0, 0, 0, 0},
      {"31.02.2024", "%d.%m.%Y", false, 0, 0, 0, 0, 0, 0},
      {"29.02.2024", "%d.%m.%Y", true, 2024, 2, 29, 0, 0, 0},
      {"29.02.2023", "%d.%m.%Y", false, 0, 0, 0, 0, 0, 0},
      {"05.03.24", "%d.%m.%y", true, 2024, 3, 5, 0, 0, 0},
      {"05.03.99", "%d.%m.%y", true, 1999, 3, 5, 0, 0, 0},
      {"2024-03-05x", "%Y-%m-%d", false, 0, 0, 0, 0, 0, 0},
      {"2024-03-05 25:00:00", "%Y-%m-%d %H:%M:%S", false, 0, 0, 0, 0, 0, 0},
      {"2024-03-05T10:11:12", "%Y-%m-%dT%H:%M:%S", true, 2024, 3, 5, 10, 11, 12},
      {"2024-03-05 10:11:12", "%Y-%m-%d %T", true, 2024, 3, 5, 10, 11, 12},
      {"03/05/2024 02:30 PM", "%m/%d/%Y %I:%M %p", true, 2024, 3, 5, 14, 30, 0},
  };
  for (const auto& c : cases) {
    auto p = parse_date_with_format(c.text, c.format);
    // Stops the table at the first wrong outcome, because the fields below are read through the
    // optional.
    ASSERT_EQ(p.has_value(), c.ok) << c.text << " / " << c.format;
    // Rejected texts have no fields to compare; the zeros in their table rows are fillers.
    if (!p) continue;
    EXPECT_EQ(p->year, c.y) << c.text;
    EXPECT_EQ(p->month, c.m) << c.text;
    EXPECT_EQ(p->day, c.d) << c.text;
    EXPECT_EQ(p->hour, c.hh) << c.text;
    EXPECT_EQ(p->minute, c.mi) << c.text;
    EXPECT_EQ(p->second, c.ss) << c.text;
  }
}

TEST(ParseDateWithFormat, FractionOffsetAndEpoch) {
  auto p = parse_date_with_format("2024-03-05 10:11:12.5+03:00", "%Y-%m-%d %H:%M:%S.%f%z");
  ASSERT_TRUE(p.has_value());
  // The digits after the point are a decimal fraction: ".5" is half a second, 500000 microseconds,
  // not 5.
  EXPECT_EQ(p->micros, 500000u);
  EXPECT_EQ(p->utc_offset_seconds, std::optional<int32_t>(3 * 3600));
  EXPECT_TRUE(p->has_time);
  auto epoch = parse_date_with_format("01.01.1970", "%d.%m.%Y");
  ASSERT_TRUE(epoch.has_value());
  // The format has no time placeholders, so midnight here means "no time given"; has_time tells it
  // apart from a real 00:00:00.
  EXPECT_FALSE(epoch->has_time);
  EXPECT_EQ(parsed_days(*epoch), 0);
  auto d = parse_date_with_format("05.03.2024", "%d.%m.%Y");
  // 1 January 2024 is day 19723 from the epoch; 31 days of January, 29 of February and 4 of March
  // bring it to 19787.
  EXPECT_EQ(parsed_days(*d), 19787);
  // The value is built from the clock fields as written, 10:11:12. The +03:00 offset is kept in
  // utc_offset_seconds and is not subtracted, otherwise the hour here would be 7.
  EXPECT_EQ(parsed_micros(*p), (int64_t{19787} * 86400 + 10 * 3600 + 11 * 60 + 12) * 1000000 + 500000);
  auto before = parse_date_with_format("31.12.1969", "%d.%m.%Y");
  // Days before the epoch count downwards from zero.
  EXPECT_EQ(parsed_days(*before), -1);
}

TEST(MonthFromName, EnglishAndRussian) {
  EXPECT_EQ(month_from_name("мар"), 3u);
  EXPECT_EQ(month_from_name("Март"), 3u);
  EXPECT_EQ(month_from_name("июн"), 6u);
  EXPECT_EQ(month_from_name("июля"), 7u);
  EXPECT_EQ(month_from_name("ФЕВРАЛЯ"), 2u);
  EXPECT_EQ(month_from_name("sept"), 9u);
  // Zero means "no month". "ма" could begin both март and май, so it is refused, and "мартобря"
  // shows that a valid beginning with extra letters is refused too.
  EXPECT_EQ(month_from_name("ма"), 0u);
  EXPECT_EQ(month_from_name("мартобря"), 0u);
  EXPECT_EQ(month_from_name("xyz"), 0u);
}

}  // namespace
}  // namespace gw
