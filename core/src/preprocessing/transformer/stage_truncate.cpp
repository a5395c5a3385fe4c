// String truncation stage: every text value (error columns included) cut to its first n characters.
#include <atomic>

#include <fmt/format.h>

#include "frame/builder.h"
#include "preprocessing/transformer/row_blocks.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"

namespace gw::tf {
namespace {

// The column with each value cut to n characters; the column itself when no value is longer.
ColumnPtr truncate_column(const ColumnPtr& col, size_t n) {
  // Most columns hold no value of more than n bytes: one pass over the offsets shows it.
  bool any_over = false;
  if (col->is_dictionary()) {
    const Column& dict = *col->dictionary();
    for (size_t i = 0; i < dict.size(); ++i) any_over |= dict.string_at(i).size() > n;
  } else {
    const uint64_t* offsets = col->offsets();
    for (size_t i = 0; i < col->size(); ++i) any_over |= offsets[i + 1] - offsets[i] > n;
  }
  if (!any_over) return col;
  // Counting characters is what costs: a large column is looked at in row blocks on several threads.
  std::atomic<bool> any_longer{false};
  for_each_row_block(col->size(), RowBlockOptions{}, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end && !any_longer.load(std::memory_order_relaxed); ++i) {
      if (col->is_null(i)) continue;
      const std::string_view s = col->string_at(i);
      // A value of at most n bytes has at most n characters; only longer ones need counting.
      if (s.size() > n && first_chars(s, n).size() < s.size()) any_longer.store(true, std::memory_order_relaxed);
    }
  });
  if (!any_longer.load()) return col;
  StringColumnBuilder b(col->size());
  for (size_t i = 0; i < col->size(); ++i) {
    if (col->is_null(i)) {
      b.append_null();
    } else {
      b.append(first_chars(col->string_at(i), n));
    }
  }
  return b.finish();
}

}  // namespace

Result<DataFrame> truncate_strings_stage(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:String truncation");
  const std::optional<uint64_t>& configured = ctx.transformer.options().max_string_length;
  if (!configured) return frame;
  const size_t n = static_cast<size_t>(*configured & 0xFFFFFFFFu);
  std::vector<std::pair<std::string, ColumnPtr>> updates;
  for (size_t p = 0; p < frame.num_columns(); ++p) {
    if (frame.column(p)->dtype() != DType::String) continue;
    updates.emplace_back(frame.name(p), truncate_column(frame.column(p), n));
  }
  if (updates.empty()) return frame;
  ctx.report.info(fmt::format("Final string truncation to {} chars", n));
  auto next = with_columns(frame, std::move(updates));
  if (!next.ok()) return next.error().wrap("Failed to collect schema");
  return next;
}

}  // namespace gw::tf
