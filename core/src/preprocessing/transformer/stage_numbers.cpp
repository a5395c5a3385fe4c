// Float cleaning stage, in phases: picks the text columns that hold numbers (reader hint, sample, or
// dirty auto-detection), estimates on the sample how many values the conversion would lose, and
// replaces each chosen column by its 64-bit float values plus an "_errors" column of the texts that did
// not read.
#include <fmt/format.h>

#include "preprocessing/transformer/number_cleaning.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"
#include "util/regex.h"

namespace gw::tf {
namespace {

struct Candidate {
  std::string name;
  size_t rule = 0;
  bool dirty = false;
  std::optional<double> estimate;
};

// The shortest decimal form of a threshold ("10", "12.5").
std::string shortest(double v) { return fmt::format("{}", v); }

// Compiled patterns of the rules, in rule order; a pattern that does not compile is null.
std::vector<rx::RegexPtr> compile_rules(const FloatRules& rules) {
  std::vector<rx::RegexPtr> out;
  out.reserve(rules.size());
  for (const FloatRule& r : rules) {
    auto re = rx::cached_regex(r.pattern);
    out.push_back(re.ok() ? *re : nullptr);
  }
  return out;
}

size_t count_matches(const Column& col, const rx::Regex& re) {
  size_t matched = 0;
  for (size_t i = 0; i < col.size(); ++i) {
    if (!col.is_null(i) && re.search(col.string_at(i))) ++matched;
  }
  return matched;
}

// The rules' patterns, compiled on first need.
class RulePatterns {
 public:
  explicit RulePatterns(const FloatRules& rules) : rules_(rules) {}
  const std::vector<rx::RegexPtr>& get() {
    if (compiled_.empty()) compiled_ = compile_rules(rules_);
    return compiled_;
  }

 private:
  const FloatRules& rules_;
  std::vector<rx::RegexPtr> compiled_;
};

// ---- Phases of clean_number_columns, in order -------------------------------------------------------

// A column the reader typed as a number: the reader's rule when it gave one, else the first rule whose
// pattern matches a sample value; none when no rule matches.
Result<std::optional<Candidate>> number_column_candidate(const StageContext& ctx, size_t p, const std::string& name,
                                                         RulePatterns& patterns) {
  if (ctx.number_hints != nullptr && p < ctx.number_hints->size() && (*ctx.number_hints)[p].has_value()) {
    return std::optional<Candidate>(Candidate{name, *(*ctx.number_hints)[p], false, std::nullopt});
  }
  const ColumnPtr sample = ctx.sample.column(name);
  if (!sample) return Error(fmt::format("Column '{}' not found: no such column in the sample", name));
  if (sample->dtype() != DType::String) {
    return Error(
        fmt::format("Failed to get string array for '{}': column is {}", name, dtype_name(sample->dtype())));
  }
  const auto& res = patterns.get();
  for (size_t r = 0; r < res.size(); ++r) {
    if (res[r] && count_matches(*sample, *res[r]) > 0) {
      return std::optional<Candidate>(Candidate{name, r, false, std::nullopt});
    }
  }
  return std::optional<Candidate>();
}

// A text column whose sample values mostly match one rule (the best one), from the dirty threshold on.
std::optional<Candidate> dirty_column_candidate(const StageContext& ctx, const std::string& name, double threshold,
                                                RulePatterns& patterns) {
  const ColumnPtr sample = ctx.sample.column(name);
  if (!sample || sample->dtype() != DType::String) return std::nullopt;
  size_t total = 0;
  for (size_t i = 0; i < sample->size(); ++i) {
    if (!sample->is_null(i) && !is_blank(sample->string_at(i))) ++total;
  }
  if (total == 0) return std::nullopt;
  const auto& res = patterns.get();
  size_t best = 0;
  size_t best_count = 0;
  for (size_t r = 0; r < res.size(); ++r) {
    if (!res[r]) continue;
    const size_t c = count_matches(*sample, *res[r]);
    if (c > best_count) {
      best = r;
      best_count = c;
    }
  }
  if (best_count == 0) return std::nullopt;
  const double ratio = static_cast<double>(best_count) / static_cast<double>(total);
  if (ratio < threshold) return std::nullopt;
  ctx.report.debug(fmt::format("Column '{}' auto-detected as dirty Number (matched {}/{} = {:.0f}%)", name, best_count,
                               total, ratio * 100.0));
  return Candidate{name, best, true, std::nullopt};
}

// The text columns to convert, in frame order.
Result<std::vector<Candidate>> choose_candidates(const StageContext& ctx, const DataFrame& frame, bool auto_detect,
                                                 double threshold, RulePatterns& patterns) {
  std::vector<Candidate> candidates;
  for (size_t p = 0; p < frame.num_columns(); ++p) {
    const std::string& name = frame.name(p);
    if (is_error_column(name) || frame.column(p)->dtype() != DType::String) continue;
    if (kind_at(ctx.kinds, p) == ColumnKind::Number) {
      GW_ASSIGN_OR_RETURN(std::optional<Candidate> c, number_column_candidate(ctx, p, name, patterns));
      if (c) candidates.push_back(std::move(*c));
      continue;
    }
    if (!auto_detect) continue;
    if (auto c = dirty_column_candidate(ctx, name, threshold, patterns)) candidates.push_back(std::move(*c));
  }
  return candidates;
}

// The share of non-empty sample values each candidate's conversion would lose.
void estimate_losses(const StageContext& ctx, const FloatRules& rules, std::vector<Candidate>& candidates) {
  for (Candidate& c : candidates) {
    const ColumnPtr sample = ctx.sample.column(c.name);
    if (!sample || sample->dtype() != DType::String) continue;
    const std::optional<ReplacementPairs> pairs = ordered_replacements(rules, c.rule);
    if (!pairs) continue;
    c.estimate = estimate_loss_percent(*sample, *pairs);
  }
}

// The converted columns and their error columns; a candidate whose conversion would lose too many
// values or digits keeps its text.
std::vector<std::pair<std::string, ColumnPtr>> convert_candidates(const StageContext& ctx, const DataFrame& frame,
                                                                  const std::vector<Candidate>& candidates,
                                                                  double max_lost) {
  const FloatRules& rules = ctx.transformer.float_rules();
  const ReportHandle& report = ctx.report;
  std::vector<std::pair<std::string, ColumnPtr>> updates;
  updates.reserve(frame.num_columns());
  size_t processed = 0;
  size_t left_as_text = 0;
  for (const Candidate& c : candidates) {
    if (c.estimate && *c.estimate > max_lost) {
      report.warn(fmt::format(
          "Column '{}': приведение к числу обнулило бы {:.1f}% непустых значений (порог {}%), колонка оставлена "
          "строковой — данные сохранены. Значения останутся как есть; чтобы всё же получить число, поднимите "
          "transform.dirty_threshold или настройте transform.column_types",
          c.name, *c.estimate, shortest(max_lost)));
      ++left_as_text;
      continue;
    }
    const std::optional<ReplacementPairs> pairs = ordered_replacements(rules, c.rule);
    if (!pairs) continue;
    const ColumnPtr source = frame.column(c.name);
    NumberColumn converted = convert_number_column(*source, *pairs);
    if (converted.loses_digits) {
      // Leading zeros and long digit strings are codes, not quantities: reading them as numbers would
      // change them, so the column keeps its text.
      report.warn(fmt::format("Column '{}': values with leading zeros or more than 15 significant digits, "
                              "column left as text to keep every digit",
                              c.name));
      ++left_as_text;
      continue;
    }
    report.info(fmt::format("Column '{}' → Number using rule #{} (pattern: {}){}", c.name, c.rule,
                            rules[c.rule].pattern, c.dirty ? " [dirty auto-detect]" : ""));
    ++processed;
    updates.emplace_back(c.name, std::move(converted.values));
    updates.emplace_back(c.name + std::string(kErrorSuffix), std::move(converted.errors));
  }
  if (left_as_text > 0) {
    report.info(fmt::format("Float cleaning: {} column(s) left as text to avoid data loss", left_as_text));
  }
  report.info(fmt::format("Float cleaning complete: processed {} columns", processed));
  return updates;
}

}  // namespace

Result<DataFrame> clean_number_columns(const StageContext& ctx, DataFrame frame) {
  const FloatRules& rules = ctx.transformer.float_rules();
  const ReportHandle& report = ctx.report;
  if (rules.empty()) {
    report.debug("No float rules configured, skipping float cleaning");
    return frame;
  }
  StageTimer timer(report, "Transform:Float cleaning");
  const TransformOptions& options = ctx.transformer.options();
  const bool auto_detect = options.auto_detect;
  const double threshold = options.dirty_threshold;
  const double max_lost = options.max_lost_values_percent;

  RulePatterns patterns(rules);
  GW_ASSIGN_OR_RETURN(std::vector<Candidate> candidates,
                      choose_candidates(ctx, frame, auto_detect, threshold, patterns));
  if (!candidates.empty() && max_lost < 100.0) estimate_losses(ctx, rules, candidates);
  auto next = with_columns(frame, convert_candidates(ctx, frame, candidates, max_lost));
  if (!next.ok()) return next.error().wrap("Float cleaning");
  return next;
}

}  // namespace gw::tf
