#include "engines/json/json_lines_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/concat.h"
#include "util/run_context.h"
#include "util/task_run.h"

namespace gw::json {
namespace {

constexpr size_t kJoinThreads = 4;

// Cells the column tree holds: its values, the items of lists and every field of every struct value
// (what the one-pass read weighs against the input's size).
uint64_t tree_cells(const Column& c) {
  uint64_t cells = c.size();
  if (c.dtype() == DType::List) cells += tree_cells(*c.children()[0]);
  if (c.dtype() == DType::Struct) {
    for (const ColumnPtr& f : c.children()) cells += tree_cells(*f);
  }
  return cells;
}

bool same_columns(const DataFrame& a, const DataFrame& b) {
  if (a.num_columns() != b.num_columns()) return false;
  for (size_t j = 0; j < a.num_columns(); ++j) {
    if (a.name(j) != b.name(j) || !same_shape(*a.column(j), *b.column(j))) return false;
  }
  return true;
}

}  // namespace

std::optional<JsonTable> read_lines_in_chunks(std::string_view data, const JsonReadOptions& options) {
  size_t threads = options.threads != 0 ? options.threads : run_parallelism();
  threads = std::min(threads, data.size() / std::max<size_t>(options.chunk_min_bytes, 1));
  if (threads < 2) return std::nullopt;

  std::vector<std::string_view> chunks;
  size_t start = 0;
  for (size_t k = 1; k < threads; ++k) {
    const size_t target = data.size() / threads * k;
    if (target <= start) continue;
    const void* nl = std::memchr(data.data() + target, '\n', data.size() - target);
    if (nl == nullptr) break;
    const size_t cut = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
    chunks.push_back(data.substr(start, cut - start));
    start = cut;
  }
  chunks.push_back(data.substr(start));
  if (chunks.size() < 2) return std::nullopt;
  // A mark at the start of a line is no byte-order mark (one pass has passed over the file's own and
  // reads another as a fault of that line), but a chunk read on its own would pass over it.
  for (size_t k = 0; k < chunks.size(); ++k) {
    if (chunks[k].substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  }

  JsonReadOptions one = options;
  one.threads = 1;
  std::vector<std::optional<Result<JsonTable>>> parts(chunks.size());
  run_tasks(chunks.size(), chunks.size(), [&](size_t k) { parts[k].emplace(read_json(chunks[k], one)); });
  for (const auto& p : parts) {
    if (!p->ok()) return std::nullopt;
    if (!same_columns((*p)->frame, (*parts[0])->frame)) return std::nullopt;
  }

  // The one-pass read's bounds on empty cells, weighed over the whole input.
  const size_t pad_limit = 4 * data.size() + (size_t{1} << 20);
  size_t padded = 0;
  size_t keys = 0;  // at least what one pass counts: each chunk counts the keys it meets first
  uint64_t cells = 0;
  for (const auto& p : parts) {
    padded += (*p)->stats.padded_cells;
    keys += (*p)->stats.keys;
  }
  if (keys > options.max_keys) return std::nullopt;
  const DataFrame& first = (*parts[0])->frame;
  std::vector<std::vector<ColumnPtr>> pieces(first.num_columns());
  std::vector<std::string> names;
  for (size_t j = 0; j < first.num_columns(); ++j) names.push_back(first.name(j));
  JsonTable out;
  out.stats = (*parts[0])->stats;
  out.stats.rows = 0;
  for (auto& p : parts) {
    JsonTable& t = **p;
    out.stats.rows += t.stats.rows;
    for (size_t j = 0; j < t.frame.num_columns(); ++j) {
      cells += tree_cells(*t.frame.column(j));
      pieces[j].push_back(t.frame.column(j));
    }
    t.frame = DataFrame();
  }
  if (padded > pad_limit || cells > pad_limit + data.size()) return std::nullopt;
  out.stats.padded_cells = padded;
  out.stats.keys = keys;

  // Columns are joined a few at a time (each joined column stands beside its chunks' copies until it is
  // done, so fewer at once keep the peak lower); the copies go as soon as the column stands joined.
  std::vector<ColumnPtr> columns(pieces.size());
  run_tasks(pieces.size(), std::min<size_t>(threads, kJoinThreads), [&](size_t j) {
    Result<ColumnPtr> joined = concat_columns(pieces[j]);
    if (joined.ok()) columns[j] = std::move(joined).value();
    pieces[j].clear();
  });
  uint64_t built = 0;
  for (const ColumnPtr& c : columns) {
    if (!c) return std::nullopt;
    built += c->memory_bytes();
  }
  charge_work(built);  // the joined copies, beside what each chunk's read charged
  Result<DataFrame> frame = DataFrame::make(std::move(names), std::move(columns));
  if (!frame.ok()) return std::nullopt;
  out.frame = std::move(frame).value();
  return out;
}

}  // namespace gw::json
