// Helpers for the transformer tests: building a Transformer from JSON text, small frames, and reading
// what a stage wrote into its report section.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "frame/builder.h"
#include "frame/dataframe.h"
#include "frame/value_text.h"
#include "logging/report.h"
#include "preprocessing/transformer/stages.h"
#include "preprocessing/transformer/transformer.h"
#include "support/column_texts.h"

namespace gw::testing_tf {

// If the config is refused, the reason goes into the test failure, so a mistake in a JSON literal
// explains itself.
inline Transformer make_transformer(std::string_view json) {
  auto t = Transformer::create(json);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
  return std::move(t).value();
}

using Strings = std::vector<std::optional<std::string>>;

inline DataFrame frame_of(std::vector<std::string> names, std::vector<ColumnPtr> cols) {
  auto f = DataFrame::make(std::move(names), std::move(cols));
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  return std::move(f).value();
}

inline std::vector<std::string> logs(const ReportHandle& r, LogLevel level) {
  std::vector<std::string> out;
  for (const LogEntry& e : r.snapshot().logs) {
    if (e.level == level) out.push_back(e.msg);
  }
  return out;
}

// The whole message must be equal, so tests that use this pin the wording, the numbers and even
// trailing blanks.
inline bool has_log(const ReportHandle& r, LogLevel level, std::string_view msg) {
  const auto l = logs(r, level);
  return std::find(l.begin(), l.end(), msg) != l.end();
}

// For messages with a part that changes from run to run, such as a measured time.
inline bool has_log_containing(const ReportHandle& r, LogLevel level, std::string_view part) {
  for (const std::string& m : logs(r, level)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// An absent figure gives nullopt, which keeps "never recorded" apart from a recorded 0.
inline std::optional<double> stat(const ReportHandle& r, const std::string& name) {
  const auto s = r.snapshot().stats;
  auto it = s.find(name);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

// Names come in the order the report holds them, so a test can compare the sequence of stages and
// not just their presence.
inline std::vector<std::string> stage_names(const ReportHandle& r) {
  std::vector<std::string> out;
  for (const StageMetric& m : r.snapshot().stages) out.push_back(m.name);
  return out;
}

// Row values of a column as texts ("<null>" for a missing value).
inline std::vector<std::string> texts(const DataFrame& f, std::string_view column) {
  const ColumnPtr c = f.column(column);
  EXPECT_TRUE(c) << "no column " << column;
  // After reporting the missing column, an empty list is returned, so the caller's comparison
  // fails without a null pointer being used.
  if (!c) return {};
  return test::texts(*c);
}

// A stage context over `frame` (the sample is its first 100 rows).
struct StageRun {
  // Set kinds and hints on the object after construction and before calling context(), which reads
  // them at that moment.
  explicit StageRun(Transformer t) : transformer(std::move(t)) {}
  Transformer transformer;
  ReportHandle report{"sheet"};
  std::vector<ColumnKind> kinds;
  std::optional<RuleHints> number_hints;
  std::optional<RuleHints> date_hints;

  // The hints are passed as pointers into this object, or null when none were set, so the StageRun
  // has to outlive the context.
  tf::StageContext context(const DataFrame& frame, size_t sample = 100) const {
    return tf::StageContext{transformer, report, kinds, number_hints ? &*number_hints : nullptr,
                            date_hints ? &*date_hints : nullptr, frame.head(sample)};
  }
};

}  // namespace gw::testing_tf
