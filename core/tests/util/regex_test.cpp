// The job regex dialect on RE2: translation of Unicode classes and escapes, refusals with clear
// messages, bounded cost on hostile patterns and inputs, literal replacement and the bounded cache.
#include "util/regex.h"

#include <string>

#include <gtest/gtest.h>

namespace gw::rx {
namespace {

RegexPtr must(std::string_view pattern, RegexOptions opt = {}) {
  auto r = Regex::compile(pattern, opt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

TEST(RegexTranslate, RewritesDialectConstructs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\d+)", R"(\p{Nd}+)"},
      {R"([\d.,])", R"([\p{Nd}.,])"},
      {R"(\s)", R"([\t-\r\x{85}\p{Z}])"},
      {R"([\s\u00A0])", R"([\t-\r\x{85}\p{Z}\x{00A0}])"},
      {R"(\S+)", R"([^\t-\r\x{85}\p{Z}]+)"},
      {R"(\u{1F600})", R"(\x{1F600})"},
      {R"((?<year>\d{4}))", R"((?P<year>\p{Nd}{4}))"},
      {R"(abc\Z)", R"(abc\z)"},
      {R"([]a])", R"([\]a])"},
      {R"([[:alpha:]\d])", R"([[:alpha:]\p{Nd}])"},
      {R"(\.\$)", R"(\.\$)"},
  };
  for (const auto& c : cases) {
    auto t = translate_regex(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(*t, c.out) << c.in;
  }
}

TEST(RegexTranslate, RefusesWhatLinearMatchingCannotDo) {
  struct Case {
    const char* pattern;
    const char* detail;
  } cases[] = {
      {R"((a)\1)", "backreferences are not supported"},
      {R"(foo(?=bar))", "look-ahead assertions are not supported"},
      {R"((?<!x)y)", "look-behind assertions are not supported"},
      {R"(\u12)", "\\u must be followed by four hex digits"},
      {"abc\\", "trailing backslash"},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("invalid regular expression '", 0), 0u) << r.error().message();
  }
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
  // The default number rule of the transformer.
  auto num = must(R"(^[\s\u00A0]*[\d\s.,]+[\s\u00A0]*$)");
  EXPECT_TRUE(num->search("1 234,50"));
  EXPECT_TRUE(num->search("\u00A01\u00A0234,50\u00A0"));   // no-break spaces inside and around
  EXPECT_TRUE(num->search("1\u202F234"));                  // narrow no-break space is white space too
  EXPECT_FALSE(num->search("12a"));

  auto date = must(R"((?i)^[\s\u00A0]*\d{1,2} [a-zA-Zа-яА-Я]{3,} \d{4}[\s\u00A0]*$)");
  EXPECT_TRUE(date->search("5 мар 2024"));
  EXPECT_TRUE(date->search("05 MAR 2024"));
  EXPECT_TRUE(date->search("05 МАРТА 2024"));
  EXPECT_FALSE(date->search("5 ма 2024"));

  auto ci = must("(?i)^январь$");
  EXPECT_TRUE(ci->full_match("ЯНВАРЬ"));
  EXPECT_TRUE(ci->full_match("Январь"));
  auto opt = must("ёлка", RegexOptions{.case_insensitive = true});
  EXPECT_TRUE(opt->search("ЁЛКА на улице"));

  auto word = must(R"(^\w+$)");
  EXPECT_TRUE(word->search("Сумма_1"));
  EXPECT_FALSE(word->search("a-b"));
}

TEST(Regex, ReplaceAllIsLiteralAndHandlesEmptyMatches) {
  auto ws = must(R"([\s\u00A0])");
  EXPECT_EQ(ws->replace_all("1\u00A0234 567,5", ""), "1234567,5");
  auto dollar = must("a");
  EXPECT_EQ(dollar->replace_all("banana", "$1\\0"), "b$1\\0n$1\\0n$1\\0");
  auto empty = must("x*");
  EXPECT_EQ(empty->replace_all("aбc", "-"), "-a-б-c-");
  size_t b = 0, e = 0;
  ASSERT_TRUE(must("б+")->find("aббc", 0, b, e));
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(e, 5u);
}

TEST(Regex, HostilePatternsAndInputsAreBounded) {
  // Nested repetition that backtracking engines explode on runs in linear time.
  auto evil = must("^(a+)+$");
  std::string text(200000, 'a');
  text += '!';
  EXPECT_FALSE(evil->search(text));

  // Repetition counts beyond the engine's limit and programs beyond the memory cap are refused.
  EXPECT_FALSE(Regex::compile("(a{1000}){1000}").ok());
  EXPECT_FALSE(Regex::compile("((((a{100}){100}){100}){100})").ok());
  auto small = Regex::compile(".{500}x{500}", RegexOptions{.max_mem = 64 << 10});
  EXPECT_FALSE(small.ok());

  std::string huge(kRegexMaxPatternBytes + 1, 'a');
  auto r = Regex::compile(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("pattern too long"), std::string::npos);
  EXPECT_LT(r.error().message().size(), 400u);  // the message does not carry the whole pattern

  // A megabyte of input against an ordinary pattern.
  std::string big(1 << 20, '7');
  EXPECT_TRUE(must(R"(^\d+$)")->search(big));
}

TEST(Regex, InvalidUtf8InputDoesNotMatchDigits) {
  auto digits = must(R"(^\d+$)");
  EXPECT_FALSE(digits->search(std::string("12\xff", 3)));
  EXPECT_TRUE(digits->search("١٢٣"));  // Unicode decimal digits count as \d in this dialect
}

TEST(RegexSet, ReportsEveryMatchingPattern) {
  auto set = RegexSet::compile({R"(^\d{1,2}\.\d{1,2}\.\d{4}$)", R"(^\d{4}-\d{2}-\d{2}$)", R"(\d)"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ((*set)->matches("05.03.2024"), (std::vector<int>{0, 2}));
  EXPECT_EQ((*set)->matches("abc"), (std::vector<int>{}));
  EXPECT_FALSE(RegexSet::compile({"ok", "(a)\\1"}).ok());
}

TEST(RegexCache, SharesCompiledExpressionsAndStaysBounded) {
  auto a = cached_regex("^cache-test-[0-9]+$");
  auto b = cached_regex("^cache-test-[0-9]+$");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE(cached_regex("(unclosed").ok());
  for (size_t i = 0; i < kRegexCacheCapacity + 50; ++i) {
    ASSERT_TRUE(cached_regex("fill-" + std::to_string(i)).ok());
  }
  EXPECT_LE(regex_cache_size(), kRegexCacheCapacity);
  // The most recent entries are still served from the cache.
  auto last1 = cached_regex("fill-" + std::to_string(kRegexCacheCapacity + 49));
  auto last2 = cached_regex("fill-" + std::to_string(kRegexCacheCapacity + 49));
  EXPECT_EQ(last1->get(), last2->get());
}

}  // namespace
}  // namespace gw::rx
