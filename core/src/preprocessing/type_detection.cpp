// Column type detection over the first rows of a frame: dtype first, then ratios of number, date and
// boolean texts weighed by the configured strategy.
#include "preprocessing/type_detection.h"

#include <algorithm>
#include <cstdio>


#include "settings/core_settings.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// The strategies differ in how they settle ties between dates and numbers, and in whether the
// highest ratio must pass a limit of its own; see choose.
enum class Strategy { StringPriority, Strict, Majority, Auto };

// The comparison is exact and case-sensitive. Any other text, "auto" included, selects Auto
// without a warning.
Strategy parse_strategy(std::string_view s) {
  if (s == "string_priority") return Strategy::StringPriority;
  if (s == "strict") return Strategy::Strict;
  if (s == "majority") return Strategy::Majority;
  return Strategy::Auto;
}

// Ratio as a whole percentage, truncated towards zero, never below 0.
unsigned long long pct(double ratio) {
  // Truncation can show one less than expected: 0.29 * 100 is slightly below 29 in binary floating
  // point and prints as 28. This affects only the log lines, as choose compares the raw ratios.
  double v = ratio * 100.0;
  // Written as a negation so that NaN also ends up here; converting NaN to an integer is
  // undefined.
  if (!(v > 0)) return 0;
  return static_cast<unsigned long long>(v);
}

// The pattern must use its placeholders in the order %zu, %s, %llu, %llu. It may stop early, since
// printf ignores surplus arguments, and this is why callers with no percentage pass 0.
std::string fmt_line(const char* pattern, size_t col, const char* kind, unsigned long long a,
                     unsigned long long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, col, kind, a, b);
  return buf;
}

const char* kind_name(ColumnKind k) {
  switch (k) {
    case ColumnKind::String: return "String";
    case ColumnKind::Number: return "Number";
    case ColumnKind::Date: return "Date";
    case ColumnKind::Boolean: return "Boolean";
    case ColumnKind::Unknown: break;
  }
  return "Unknown";
}

// Compares the whole value without trimming, so " true" does not match. Only ASCII letters are
// lowered here: "TRUE" matches, while Cyrillic words must already be in lower case unless the
// caller lowers them first, as the legacy detector does.
bool is_boolean_text(std::string_view v) {
  // This bound keeps the copy within buf. The longest accepted word, "нет", takes 6 bytes in
  // UTF-8.
  if (v.size() > 10) return false;
  char buf[10];
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view l(buf, v.size());
  return l == "0" || l == "1" || l == "true" || l == "false" || l == "да" || l == "нет";
}

// Each ratio is a share of the non-null sampled values, from 0 to 1. They are counted
// independently and can add up to more than 1, since a text such as "1" may count as both number
// and boolean.
struct Ratios {
  double date = 0, number = 0, boolean = 0;
  std::optional<size_t> number_rule, date_rule;
};

// Decides the kind; appends the DEBUG line (when the strategy writes one) to `line`.
ColumnKind choose(Strategy strategy, const Ratios& r, const TypeDetectionSettings& s, size_t col,
                  std::string* line) {
  const double max = std::max({r.date, r.number, r.boolean});
  // Records the log line for a winning kind and returns that kind, so each case can decide in a
  // single return.
  auto pick = [&](const char* strat, ColumnKind k, double ratio) {
    char tmpl[96];
    // The line is formatted twice. This pass inserts the strategy name and reduces the doubled
    // percent signs, leaving %zu, %s and %llu%% for fmt_line, for example "Column 3: Date (strict,
    // 95% match)". The strategy name becomes part of a format string and so must not contain a
    // percent sign.
    std::snprintf(tmpl, sizeof tmpl, "Column %%zu: %%s (%s, %%llu%%%% match)", strat);
    *line = fmt_line(tmpl, col, kind_name(k), pct(ratio));
    return k;
  };
  switch (strategy) {
    case Strategy::StringPriority:
      // Both comparisons are strict, so equal date and number ratios select neither, however high
      // they are. The column then falls through to the boolean test and finally to String.
      if (r.date >= s.date_threshold && r.date > r.number) return pick("string_priority", ColumnKind::Date, r.date);
      if (r.number >= s.number_threshold && r.number > r.date) {
        return pick("string_priority", ColumnKind::Number, r.number);
      }
      if (r.boolean >= s.bool_threshold) return pick("string_priority", ColumnKind::Boolean, r.boolean);
      *line = fmt_line("Column %zu: %s (string_priority, default)", col, "String", 0);
      return ColumnKind::String;
    case Strategy::Strict:
      // Here a tie is allowed and dates are tested first: with both ratios at 0.9 and both
      // thresholds at 0.8 the column becomes Date, where string_priority would pass over both.
      if (r.date >= s.date_threshold && r.date >= r.number) return pick("strict", ColumnKind::Date, r.date);
      if (r.number >= s.number_threshold && r.number >= r.date) return pick("strict", ColumnKind::Number, r.number);
      if (r.boolean >= s.bool_threshold) return pick("strict", ColumnKind::Boolean, r.boolean);
      *line = fmt_line("Column %zu: %s (strict, no threshold met)", col, "String", 0);
      return ColumnKind::String;
    case Strategy::Majority:
      // No kind may win with less than half of the values, even when its own threshold is set
      // lower.
      if (max < 0.5) {
        *line = fmt_line("Column %zu: %s (majority, max %llu%% < 50%%)", col, "String", pct(max));
        return ColumnKind::String;
      }
      // Exact comparison of doubles works here because max is a copy of one of the three ratios.
      // Unlike in the two strategies above, the boolean ratio competes too, so a higher boolean
      // share rules out Date and Number.
      if (r.date >= s.date_threshold && r.date == max) return pick("majority", ColumnKind::Date, r.date);
      if (r.number >= s.number_threshold && r.number == max) return pick("majority", ColumnKind::Number, r.number);
      if (r.boolean >= s.bool_threshold && r.boolean == max) return pick("majority", ColumnKind::Boolean, r.boolean);
      // The leading kind missed its own threshold. No line is written, and the caller then logs
      // nothing for this column.
      return ColumnKind::String;
    case Strategy::Auto: {
      ColumnKind k = ColumnKind::String;
      // In a pure enough sample the first kind to reach its threshold wins, in the order date,
      // number, boolean, without comparing ratios. With a purity threshold of 0.9 and a date
      // threshold of 0.8, a date ratio of 0.85 beats a number ratio of 0.95.
      if (max >= s.purity_threshold) {
        if (r.date >= s.date_threshold) k = ColumnKind::Date;
        else if (r.number >= s.number_threshold) k = ColumnKind::Number;
        else if (r.boolean >= s.bool_threshold) k = ColumnKind::Boolean;
      } else {
        // In a mixed sample the thresholds drop to 80 % of their value, so 0.9 becomes 0.72, but
        // date and number must now also be at least as high as each other. A tie goes to Date if
        // it meets its lowered threshold.
        if (r.date >= r.number && r.date >= 0.8 * s.date_threshold) k = ColumnKind::Date;
        else if (r.number >= 0.8 * s.number_threshold && r.number >= r.date) k = ColumnKind::Number;
        else if (r.boolean >= 0.8 * s.bool_threshold) k = ColumnKind::Boolean;
      }
      *line = fmt_line("Column %zu: %s (auto, purity %llu%%, threshold %llu%%)", col, kind_name(k), pct(max),
                       pct(s.purity_threshold));
      return k;
    }
  }
  return ColumnKind::String;
}

// The flag separates real text columns, whose values must be examined, from other types that
// merely default to String. For the latter the returned kind is final.
ColumnKind kind_of_dtype(DType t, bool* is_text) {
  *is_text = false;
  switch (t) {
    case DType::Int8: case DType::Int16: case DType::Int32: case DType::Int64:
    case DType::UInt8: case DType::UInt16: case DType::UInt32: case DType::UInt64:
    case DType::Float32: case DType::Float64:
      return ColumnKind::Number;
    case DType::Date: case DType::Datetime:
      return ColumnKind::Date;
    case DType::Boolean:
      return ColumnKind::Boolean;
    case DType::String:
      *is_text = true;
      return ColumnKind::String;
    default:
      return ColumnKind::String;
  }
}

// Highest count and the first index that reached it; no index for a zero count.
std::pair<size_t, std::optional<size_t>> best_of(const std::vector<size_t>& counts) {
  size_t best = 0;
  std::optional<size_t> idx;
  for (size_t i = 0; i < counts.size(); ++i) {
    // The strict comparison keeps the earliest rule on a tie: counts {3, 5, 5} give 5 with index
    // 1. The order of the rules therefore decides which hint is passed on.
    if (counts[i] > best) {
      best = counts[i];
      idx = i;
    }
  }
  return {best, idx};
}

}  // namespace

TypeDetectionSettings load_type_detection_settings() { return settings::core_settings()->type_detection; }

size_t auto_sample_lines(const TypeDetectionSettings& s) {
  // The special line count applies only from 1 up to sample_size. With sample_size 100, a setting
  // of 500 or of 0 gives 100.
  if (s.sample_lines_for_auto != 0 && s.sample_lines_for_auto <= s.sample_size) return s.sample_lines_for_auto;
  return s.sample_size;
}

// Takes the kind of non-text columns from their dtype, and for text columns counts rule matches
// over the first rows and lets choose decide. The three result lists stay parallel to the column
// positions.
ColumnTypeDetection detect_column_types_with_patterns(const DataFrame& frame, const ReportHandle& report,
                                                      const std::vector<std::string_view>& float_patterns,
                                                      const DateRules& date_rules) {
  report.info("Starting column type detection");
  const TypeDetectionSettings s = load_type_detection_settings();
  const Strategy strategy = parse_strategy(s.strategy);
  const size_t rows = std::min(s.sample_size, frame.num_rows());
  const size_t ncols = frame.num_columns();

  ColumnTypeDetection out;
  // Every column starts as String without a rule, so a column that is skipped below still has a
  // valid entry.
  out.kinds.assign(ncols, ColumnKind::String);
  out.number_rules.assign(ncols, std::nullopt);
  out.date_rules.assign(ncols, std::nullopt);

  // Regexes are fetched only when at least one text column will use them.
  bool any_text = false;
  for (size_t c = 0; c < ncols; ++c) any_text = any_text || frame.column(c)->dtype() == DType::String;
  DateRegexSetPtr set;
  std::vector<RegexPtr> date_fallback;
  std::vector<RegexPtr> float_res;
  if (any_text) {
    set = cached_regex_set(date_rules);
    // A missing set matters only if there are date rules; without any, the fallback list stays
    // empty and no date is counted.
    if (!set && !date_rules.empty()) {
      report.warn("RegexSet для правил дат не собрался — используется пошаговая проверка");
      for (const auto& r : date_rules) date_fallback.push_back(cached_regex(r.regex));
    }
    // An entry is kept even when the pattern yields no regex, so that an index here stays the
    // index of the pattern. This is why the loop below tests each pointer before searching.
    for (auto p : float_patterns) float_res.push_back(cached_regex(p));
  }

  std::vector<int> matched;
  for (size_t c = 0; c < ncols; ++c) {
    const Column& col = *frame.column(c);
    bool is_text = false;
    ColumnKind by_type = kind_of_dtype(col.dtype(), &is_text);
    if (!is_text) {
      out.kinds[c] = by_type;
      continue;
    }
    size_t n = 0, bools = 0;
    std::vector<size_t> num_counts(float_res.size(), 0);
    std::vector<size_t> date_counts(date_rules.size(), 0);
    for (size_t i = 0; i < rows; ++i) {
      // Nulls leave the denominator as well: 6 numbers and 4 nulls in 10 rows give a ratio of 1.0.
      // Empty strings are not null and do count.
      if (col.is_null(i)) continue;
      ++n;
      std::string_view v = col.string_at(i);
      for (size_t r = 0; r < float_res.size(); ++r) {
        if (float_res[r] && float_res[r]->search(v)) ++num_counts[r];
      }
      if (set) {
        set->match(v, &matched);
        for (int m : matched) {
          // The reported index is checked against the counters before use, including for negative
          // values.
          if (m >= 0 && static_cast<size_t>(m) < date_counts.size()) ++date_counts[static_cast<size_t>(m)];
        }
      } else {
        for (size_t r = 0; r < date_fallback.size(); ++r) {
          if (date_fallback[r] && date_fallback[r]->search(v)) ++date_counts[r];
        }
      }
      if (is_boolean_text(v)) ++bools;
    }
    // Without any non-null value the ratios below would be 0/0.
    if (n == 0) {
      out.kinds[c] = ColumnKind::String;
      continue;
    }
    Ratios r;
    // A ratio reflects the best single rule, not all rules together. If one number rule matches 6
    // of 10 values and another matches the remaining 4, the ratio is 0.6.
    auto [num_best, num_rule] = best_of(num_counts);
    auto [date_best, date_rule] = best_of(date_counts);
    r.number = static_cast<double>(num_best) / static_cast<double>(n);
    r.date = static_cast<double>(date_best) / static_cast<double>(n);
    r.boolean = static_cast<double>(bools) / static_cast<double>(n);
    std::string line;
    ColumnKind k = choose(strategy, r, s, c, &line);
    out.kinds[c] = k;
    // A rule index is stored only for the kind that was chosen, so a column never carries a number
    // hint and a date hint together.
    if (k == ColumnKind::Number) out.number_rules[c] = num_rule;
    if (k == ColumnKind::Date) out.date_rules[c] = date_rule;
    if (!line.empty()) report.debug(line);
  }

  size_t counts[5] = {0, 0, 0, 0, 0};
  // The enum value serves as the index, so the codes must stay within 0 to 4: Unknown, String,
  // Number, Date, Boolean. Adding a kind means enlarging this array and the summary.
  for (ColumnKind k : out.kinds) ++counts[static_cast<size_t>(k)];
  char buf[200];
  std::snprintf(buf, sizeof buf, "Type detection complete: String=%zu, Number=%zu, Date=%zu, Boolean=%zu, Unknown=%zu",
                counts[1], counts[2], counts[3], counts[4], counts[0]);
  report.info(buf);
  report.add_stat("column_types_count", static_cast<double>(ncols));
  report.add_stat("string_columns", static_cast<double>(counts[1]));
  report.add_stat("number_columns", static_cast<double>(counts[2]));
  report.add_stat("date_columns", static_cast<double>(counts[3]));
  report.add_stat("boolean_columns", static_cast<double>(counts[4]));
  return out;
}

// On success the result holds one non-null regex per pattern, in order; the first pattern that
// fails to compile ends the call with an error. The detector above tolerates such a pattern
// instead.
Result<std::vector<RegexPtr>> compile_float_patterns(const std::vector<std::string_view>& patterns) {
  std::vector<RegexPtr> out;
  for (auto p : patterns) {
    std::string err;
    RegexPtr re = compile_job_regex(p, &err);
    if (!re) return make_error("Invalid float regex: " + err);
    out.push_back(std::move(re));
  }
  return out;
}

Result<std::vector<RegexPtr>> compile_date_regexes(const DateRules& rules) {
  std::vector<RegexPtr> out;
  for (const auto& r : rules) {
    std::string err;
    // As with the number patterns, no null entry gets through, which the legacy detector relies
    // on.
    RegexPtr re = compile_job_regex(r.regex, &err);
    if (!re) return make_error("Invalid date regex: " + err);
    out.push_back(std::move(re));
  }
  return out;
}

// Differs from detect_column_types_with_patterns in three ways: an invalid regex fails the call,
// even for a frame without text columns; the configured strategy is not consulted; and no rule
// indexes are returned.
Result<std::vector<ColumnKind>> detect_column_types_vectorized_old(const DataFrame& frame, const ReportHandle& report,
                                                                  const std::vector<std::string_view>& float_patterns,
                                                                  const DateRules& date_rules) {
  report.warn("Using deprecated detect_column_types_vectorized_old - please migrate to new version");
  const TypeDetectionSettings s = load_type_detection_settings();
  const size_t sample_size = s.sample_size;
  const double date_threshold = s.date_threshold;
  const double number_threshold = s.number_threshold;
  GW_ASSIGN_OR_RETURN(auto float_res, compile_float_patterns(float_patterns));
  GW_ASSIGN_OR_RETURN(auto date_res, compile_date_regexes(date_rules));
  const size_t rows = std::min(sample_size, frame.num_rows());
  std::vector<ColumnKind> kinds;
  for (size_t c = 0; c < frame.num_columns(); ++c) {
    const Column& col = *frame.column(c);
    bool is_text = false;
    ColumnKind by_type = kind_of_dtype(col.dtype(), &is_text);
    if (!is_text) {
      kinds.push_back(by_type);
      continue;
    }
    size_t n = 0, dates = 0, numbers = 0, bools = 0;
    for (size_t i = 0; i < rows; ++i) {
      if (col.is_null(i)) continue;
      ++n;
      std::string_view v = col.string_at(i);
      auto any = [&](const std::vector<RegexPtr>& res) {
        // The pointers are used without a null test because both compile functions return only
        // usable regexes.
        return std::any_of(res.begin(), res.end(), [&](const RegexPtr& re) { return re->search(v); });
      };
      // Each value counts for one kind at most, with date before number before boolean. A "1" that
      // matches a number pattern therefore never adds to the boolean count. A match by any rule is
      // enough, so different rules add up within a kind.
      if (any(date_res)) ++dates;
      else if (any(float_res)) ++numbers;
      else if (is_boolean_text(str::lower_utf8(v))) ++bools;  // full lower-casing here, Cyrillic included
    }
    ColumnKind k = ColumnKind::String;
    if (n > 0) {
      double dn = static_cast<double>(n);
      // The first share to reach its threshold wins, in the same order. With 4 dates and 6 numbers
      // in 10 values and both thresholds at 0.8, neither qualifies and the column stays String.
      // The boolean limit is the fixed 0.8 and does not come from the settings.
      if (static_cast<double>(dates) / dn >= date_threshold) k = ColumnKind::Date;
      else if (static_cast<double>(numbers) / dn >= number_threshold) k = ColumnKind::Number;
      else if (static_cast<double>(bools) / dn >= 0.8) k = ColumnKind::Boolean;
    }
    kinds.push_back(k);
  }
  std::string line = "Column types detected (legacy): [";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) line += ", ";
    line += std::to_string(static_cast<int>(kinds[i]));
  }
  line += ']';
  report.info(line);
  return kinds;
}

}  // namespace gw
