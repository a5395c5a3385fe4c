// Filter validation: text checks, column warnings, and the checks on the prepared plan.
#include "preprocessing/transformer/sql_filter.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "settings/core_settings.h"
#include "util/regex.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// ASCII letters only, so a byte of a multi-byte UTF-8 character ends an identifier.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

SqlFilterSettings load_sql_filter_settings() { return settings::core_settings()->sql_filter; }

std::optional<std::string> check_filter_text(const SqlFilterSettings& settings, std::string_view condition) {
  // The limit applies to characters, not bytes, so text with accents is not refused earlier than
  // plain ASCII of the same length.
  const size_t chars = count_chars(condition);
  if (chars > settings.max_length) {
    return fmt::format("Filter expression too long: {} > {} chars", chars, settings.max_length);
  }
  // Only the condition is upper-cased, not the tokens, so a configured token containing lower-case
  // letters matches nothing here.
  const std::string upper = str::upper(condition);
  for (const std::string& token : settings.blocked_tokens) {
    // An empty token would be found in every condition, so it is passed over. The search is for a
    // substring: a token DROP without blanks around it also hits DROPPED.
    if (!token.empty() && upper.find(token) != std::string::npos) {
      return fmt::format("Dangerous SQL token detected: '{}'", str::trim(token));
    }
  }
  if (!settings.allow_regex) {
    // "~ '" (a regex-match operator before a literal) is looked for as a pattern; "LIKE.*%.*%" only as
    // that exact text, so ordinary LIKE '%x%' conditions stay allowed.
    static const rx::RegexPtr kTilde = *rx::Regex::compile(R"(~\s*')");
    if (upper.find("REGEX_MATCH") != std::string::npos || upper.find("STR_MATCHES") != std::string::npos ||
        upper.find("LIKE.*%.*%") != std::string::npos || kTilde->search(upper)) {
      return std::string("Regular expressions are disabled in filters");
    }
  }
  return std::nullopt;
}

std::vector<std::string> column_reference_warnings(std::string_view c, const std::vector<std::string>& columns) {
  std::vector<std::string> warnings;
  // Names in col('...') are compared exactly, case included, unlike the bare identifiers further
  // down.
  const std::unordered_set<std::string> exact(columns.begin(), columns.end());
  // col('name') / col("name")
  for (size_t pos = c.find("col("); pos != std::string_view::npos; pos = c.find("col(", pos + 1)) {
    // Skips the four characters of "col(". A quote must follow directly, so col( 'x') with a blank
    // is not examined.
    size_t i = pos + 4;
    if (i >= c.size() || (c[i] != '\'' && c[i] != '"')) continue;
    const size_t start = i + 1;
    size_t end = start;
    while (end < c.size() && c[end] != '\'' && c[end] != '"') ++end;
    // Empty names, unclosed quotes and anything but ')' right after the quote are passed over
    // without a warning. The size test comes first because it guards the read of c[end + 1].
    if (end == start || end + 1 >= c.size() || c[end + 1] != ')') continue;
    const std::string name(c.substr(start, end - start));
    if (!exact.contains(name)) warnings.push_back(fmt::format("Unknown column in col('{}')", name));
  }
  // An identifier after WHERE/AND/OR, followed by a comparison, IS, IN or LIKE.
  static const rx::RegexPtr kIdent =
      *rx::Regex::compile(R"((?i)(?:where|and|or)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:[=<>!]|is|in|like))");
  // SQL words can land in the identifier's place: in "AND NOT is_active = 1" the pattern takes NOT
  // as the identifier and the "is" of is_active as the operator. This list suppresses the warning
  // for them.
  static const std::unordered_set<std::string_view> kKeywords = {"or",   "in",   "is",    "and",  "not",  "end",
                                                                "true", "null", "like",  "case", "false", "between"};
  // Bare identifiers are matched without regard to case, so both sides are lower-cased. Only A to
  // Z change; other bytes are compared as they are.
  std::unordered_set<std::string> lower_columns;
  for (const std::string& col : columns) {
    std::string l = col;
    for (char& ch : l) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    lower_columns.insert(std::move(l));
  }
  size_t from = 0;
  size_t b = 0;
  size_t e = 0;
  while (from <= c.size() && kIdent->find(c, from, b, e)) {
    // The identifier: skip the keyword and the blanks after it.
    size_t i = b;
    while (i < e && is_ident_char(c[i])) ++i;
    while (i < e && !is_ident_start(c[i])) ++i;
    // The match gives only its outer bounds b and e, so the identifier is cut out by hand. For
    // "WHERE  Amount >", i passes WHERE and two blanks to offset 7 and j stops at 13, giving
    // "Amount", which is looked up as "amount".
    size_t j = i;
    while (j < e && is_ident_char(c[j])) ++j;
    const std::string_view id = c.substr(i, j - i);
    std::string lower(id);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    if (!kKeywords.contains(lower) && !lower_columns.contains(lower)) {
      warnings.push_back(fmt::format("Possible unknown column: '{}'", id));
    }
    // Resumes after the match; the b + 1 branch guarantees progress should a match ever be empty.
    from = e > b ? e : b + 1;
  }
  return warnings;
}

uint32_t plan_complexity(const PlanFacts& f, const ComplexityWeights& w) {
  const auto n = [](size_t v) { return static_cast<uint32_t>(v); };
  // Each scan beyond one per select counts as a join: 3 scans and 1 select give 2. The comparison
  // keeps the unsigned subtraction from wrapping when there are more selects than scans.
  const size_t joins = f.scans > f.selects ? f.scans - f.selects : 0;
  uint32_t score = w.join * n(joins) + w.groupby * n(f.groupbys) + w.aggregate * n(f.aggregates) +
                   w.sort * n(f.sorts) + w.subquery * n(f.subqueries) + w.function * n(f.functions.size());
  const size_t len = f.plan_text.size();
  // Long plans add a point per 500 bytes, but only past 2000, so the surcharge jumps from 0 at
  // 2000 to 4 at 2001.
  if (len > 2000) score += n(len / 500);
  return score;
}

std::optional<std::string> validate_sql_filter(const SqlFilterSettings& settings, std::string_view condition,
                                               const DataFrame& frame, FrameQuery& query,
                                               const ReportHandle& report) {
  // This return comes before query.prepare, so here the caller receives none with the query left
  // as it was passed in.
  if (!settings.enabled) {
    report.debug("SQL filter validation disabled by config");
    return std::nullopt;
  }
  if (auto refusal = check_filter_text(settings, condition)) return refusal;
  const std::vector<std::string> warnings = column_reference_warnings(condition, frame.names());
  // Unknown names are only logged and counted, never a reason to refuse: the scan is textual and
  // may misread a condition.
  if (!warnings.empty()) {
    report.warn(fmt::format("⚠️ Column validation warnings ({}): {}", warnings.size(), fmt::join(warnings, "; ")));
    report.add_stat("filter_column_warnings", static_cast<double>(warnings.size()));
  }
  const Status prepared = query.prepare(condition);
  // Tested before the general prepare failure, so that when both apply the refusal names the
  // function instead of a generic plan error.
  if (!query.blocked_function().empty()) {
    return fmt::format("Dangerous function in plan: '{}' (blocked by config)", query.blocked_function());
  }
  if (!prepared.ok()) {
    return fmt::format("Failed to build query plan on sample ({} rows): {}", settings.sample_size,
                       prepared.error().message());
  }
  // The facts describe the plan of the condition just prepared, so this has to follow a successful
  // prepare. A score equal to the limit passes.
  const uint32_t score = plan_complexity(query.facts(), settings.weights);
  if (score > settings.max_plan_complexity) {
    return fmt::format("Query plan too complex: score {} > {} (config limit)", score, settings.max_plan_complexity);
  }
  return std::nullopt;
}

}  // namespace gw
