// Date detection stage: decides for every text column whether it holds dates and in which of the
// run's date rules they are written (reader hint, sample, or dirty auto-detection), then replaces the
// column by its parsed dates (or date-times) plus an "_errors" column of the texts that did not parse.
#include <fmt/format.h>

#include "preprocessing/transformer/date_parsing.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"

namespace gw::tf {
namespace {

// Limits the formats tried besides the chosen one, so a parser gets at most five.
constexpr size_t kMaxFallbacks = 4;

// The proposal made before the sample check. The dirty flag changes only the log line; the rule is
// verified and used the same way.
struct Choice {
  bool matched = false;
  size_t rule = 0;
  bool dirty = false;
};

// The sample's texts as views (a long text shared by many rows is not copied per row).
std::vector<std::optional<std::string_view>> sample_texts(const Column& col) {
  // The views point into the column's own text, so the column must outlive the returned vector.
  std::vector<std::optional<std::string_view>> out;
  out.reserve(col.size());
  for (size_t i = 0; i < col.size(); ++i) {
    if (col.is_null(i)) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(col.string_at(i));
    }
  }
  return out;
}

// One hit is enough: this asks whether a rule is plausible for the sample, not how well it fits.
bool any_matches(const std::vector<std::optional<std::string_view>>& values, const rx::Regex& re) {
  for (const auto& v : values) {
    if (v && re.search(*v)) return true;
  }
  return false;
}

std::optional<size_t> by_sample(const std::vector<std::optional<std::string_view>>& values, const DateRules& rules) {
  const auto best = best_date_rule(values, rules);
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace

// Each text column goes through three steps: propose a rule, confirm it against the sample, then
// parse the full column with it. The frame stays unchanged during the loop, so position p keeps
// matching ctx.kinds and ctx.date_hints; the results are applied together at the end.
Result<DataFrame> detect_date_columns(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:Date detection");
  const ReportHandle& report = ctx.report;
  const DateRules& rules = ctx.transformer.date_rules();
  const bool auto_detect = ctx.transformer.options().auto_detect;
  const double threshold = ctx.transformer.options().dirty_threshold;

  std::vector<std::pair<std::string, ColumnPtr>> updates;
  updates.reserve(frame.num_columns());
  size_t converted = 0;

  for (size_t p = 0; p < frame.num_columns(); ++p) {
    const std::string& name = frame.name(p);
    // Error columns hold rejected source texts, which could look like dates themselves, and
    // columns of another type have already been converted.
    if (is_error_column(name) || frame.column(p)->dtype() != DType::String) continue;
    const ColumnKind kind = kind_at(ctx.kinds, p);
    const ColumnPtr sample = ctx.sample.column(name);
    const bool sample_ok = sample && sample->dtype() == DType::String;
    std::vector<std::optional<std::string_view>> values;
    if (sample_ok) values = sample_texts(*sample);

    Choice candidate;
    // A column declared Date is not auto-detected. Without a usable hint it goes on to the choice
    // by sample below.
    if (kind == ColumnKind::Date) {
      if (ctx.date_hints != nullptr && p < ctx.date_hints->size() && (*ctx.date_hints)[p].has_value()) {
        candidate.matched = true;
        candidate.rule = *(*ctx.date_hints)[p];
      }
    } else if (auto_detect && sample_ok) {
      size_t total = 0;
      for (const auto& v : values) {
        // Blank cells stay out of the denominator, so a sparsely filled column is judged by its
        // filled cells.
        if (v && !is_blank(*v)) ++total;
      }
      if (total > 0) {
        size_t best = 0;
        size_t best_count = 0;
        for (size_t r = 0; r < rules.size(); ++r) {
          const auto re = cached_regex(rules[r].regex);
          if (!re) continue;
          size_t c = 0;
          for (const auto& v : values) {
            if (v && !v->empty() && re->search(*v)) ++c;
          }
          // The strict comparison lets the earlier rule win a tie, so the order of the rules
          // matters.
          if (c > best_count) {
            best = r;
            best_count = c;
          }
        }
        // Without this test a threshold of 0 would accept a column in which no rule matched.
        if (best_count > 0) {
          const double ratio = static_cast<double>(best_count) / static_cast<double>(total);
          // With a threshold of 0.8, 18 matches among 20 non-blank values give 0.9 and the column
          // is taken; 15 give 0.75 and it stays text.
          if (ratio >= threshold) {
            report.debug(fmt::format("Column '{}' auto-detected as dirty Date (matched {}/{} = {:.0f}%)", name,
                                     best_count, total, ratio * 100.0));
            candidate = Choice{true, best, true};
          }
        }
      }
    }

    std::optional<size_t> rule;
    // Without a text sample nothing can be verified, so a hint is taken on trust if its index is
    // in range. Without a hint the column is left alone.
    if (!sample_ok) {
      if (candidate.matched && candidate.rule < rules.size()) rule = candidate.rule;
    } else if (candidate.matched) {
      // The range test must come before rules[candidate.rule] is read below.
      if (candidate.rule >= rules.size()) {
        report.warn(fmt::format(
            "Column '{}': date rule #{} is out of range ({} rules) — choosing format by sample (CORE-0025)", name,
            candidate.rule, rules.size()));
        rule = by_sample(values, rules);
      } else {
        const auto re = cached_regex(rules[candidate.rule].regex);
        // A hinted index may come from a different rule list, so it has to match at least one
        // sample value. Otherwise the sample decides.
        if (re && any_matches(values, *re)) {
          rule = candidate.rule;
        } else {
          report.warn(fmt::format("Column '{}': date rule #{} ('{}') does not match any value — rule lists "
                                  "diverged, choosing format by sample (CORE-0025)",
                                  name, candidate.rule, rules[candidate.rule].regex));
          rule = by_sample(values, rules);
        }
      }
    } else if (kind == ColumnKind::Date) {
      rule = by_sample(values, rules);
    }
    // No rule was found, so the column stays as text and gets no error column.
    if (!rule || *rule >= rules.size()) continue;

    const DateRule& chosen = rules[*rule];
    report.info(fmt::format("Column '{}' → Date using format '{}' (rule #{}){}", name, chosen.format, *rule,
                            candidate.dirty ? " [dirty auto-detect]" : ""));
    ++converted;
    const bool has_time = format_has_time(chosen.format);
    const bool has_zone = format_has_zone(chosen.format);
    // The chosen format goes first. The others are added in rule order and must agree with it on
    // having a time and a zone, because the whole column is converted with one has_time setting: a
    // date-only column gets no date-time fallback.
    std::vector<std::string> formats{chosen.format};
    size_t fallbacks = 0;
    for (const DateRule& other : rules) {
      if (fallbacks >= kMaxFallbacks) break;
      if (other.format == chosen.format || format_has_time(other.format) != has_time ||
          format_has_zone(other.format) != has_zone) {
        continue;
      }
      formats.push_back(other.format);
      ++fallbacks;
    }
    if (fallbacks > 0) {
      report.debug(fmt::format("Column '{}': date fallback formats enabled ({})", name, fallbacks));
    }
    const DateColumnParser parser(std::move(formats), has_time);
    DateColumnParser::Converted out = parser.convert(*frame.column(p));
    // The values go back under the column's own name and so replace it in place. The errors use
    // the suffixed name, which with_columns appends or, if such a column exists, replaces.
    updates.emplace_back(name, std::move(out.values));
    updates.emplace_back(name + std::string(kErrorSuffix), std::move(out.errors));
  }

  report.info(fmt::format("Date detection complete: processed {} columns", converted));
  auto next = with_columns(frame, std::move(updates));
  if (!next.ok()) return next.error().wrap("Date detection");
  return next;
}

}  // namespace gw::tf
