// Rename columns stage: output names by column number, by name, by anchor (Jaro–Winkler against
// anchor names and synonyms), else a prefix with the column number or the cleaned source name; names
// made unique per sheet, and each "_errors" column follows its column's new name.
#include <fmt/format.h>

#include "preprocessing/transformer/column_names.h"
#include "preprocessing/transformer/fuzzy_match.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"

namespace gw::tf {
namespace {

// One configured anchor ready for matching. Scores are computed on the lowercased forms only,
// while `name` keeps the configured spelling because it becomes the output name.
struct Anchor {
  std::string name;
  std::string name_lower;
  std::vector<std::string> synonyms_lower;
};

// Lowercases every anchor and synonym once per stage run, so the loop over the columns doesn't
// repeat that work for each column.
std::vector<Anchor> prepare_anchors(const std::vector<AnchorColumn>& columns) {
  std::vector<Anchor> out;
  out.reserve(columns.size());
  for (const AnchorColumn& c : columns) {
    Anchor a;
    a.name = c.name;
    a.name_lower = lower_unicode(c.name);
    for (const std::string& s : c.synonyms) a.synonyms_lower.push_back(lower_unicode(s));
    out.push_back(std::move(a));
  }
  return out;
}

// The text entry of `key`, when the map holds one.
const std::string* text_entry(const ColumnMap& map, std::string_view key) {
  // An entry that is present but holds no text gives null, just like a missing key, so the caller
  // moves on to its next naming rule. The pointer refers into the map and is valid only while the
  // map is.
  auto it = map.find(key);
  return it != map.end() && it->second ? &*it->second : nullptr;
}

bool ends_with_parsing_errors(std::string_view s) { return s.ends_with("parsing_errors"); }

// Erases each occurrence found, not just one at the end. The search resumes at the cut, so a match
// formed with characters before it stays: removing "ab" from "aabb" gives "ab". `what` must not be
// empty, or the loop would never end.
std::string remove_all(std::string s, std::string_view what) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
  return s;
}

}  // namespace

// Works in two passes over the names: ordinary columns first, then error columns, which look up
// the name their base column finally got. Swapping the passes would leave that lookup empty.
Result<DataFrame> rename_columns_stage(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:Rename columns");
  const ReportHandle& report = ctx.report;
  const TransformOptions& options = ctx.transformer.options();
  const std::string& prefix = options.column_prefix;
  const bool anchors_on = options.anchor_columns.has_value();
  const std::vector<Anchor> anchors = anchors_on ? prepare_anchors(*options.anchor_columns) : std::vector<Anchor>{};
  const double threshold = options.anchor_threshold;

  std::map<std::string, std::string> rename_map;
  NameRecords records;
  // Columns that keep their names ("…parsing_errors") are taken first, so no new name collides with them.
  for (const std::string& n : frame.names()) {
    if (ends_with_parsing_errors(n)) records.given.insert(n);
  }
  size_t renamed = 0;
  size_t exact = 0;
  size_t by_id_count = 0;
  size_t fuzzy = 0;
  size_t number = 0;
  for (const std::string& name : frame.names()) {
    if (is_error_column(name)) continue;
    // Error columns don't advance the number: in a, a_errors, b the column b is number 2, both for
    // the lookup by number and for the prefix.
    ++number;
    const std::string key = std::string(trim_unicode(lower_unicode(name)));
    std::optional<std::string> proposed;
    std::string_view label = "none";
    // The first rule that yields a text wins: number, then exact source name, then anchors. The
    // exact lookup uses the name as it stands; only the anchor comparison uses the trimmed,
    // lowercased key.
    if (const std::string* e = text_entry(options.column_names_by_id, std::to_string(number))) {
      proposed = *e;
      label = "by_id";
      ++by_id_count;
    } else if (const std::string* e2 = text_entry(options.column_names_by_name, name)) {
      proposed = *e2;
      label = "exact_name";
      ++exact;
    } else if (anchors_on) {
      double best_score = 0.0;
      const Anchor* best = nullptr;
      for (const Anchor& a : anchors) {
        double s = jaro_winkler_similarity(a.name_lower, key);
        // The strict comparison keeps the earlier anchor on a tie, and an anchor's own name ahead
        // of its synonyms. A score of 0 never selects anything, even with a threshold of 0.
        if (s > best_score) {
          best_score = s;
          best = &a;
        }
        for (const std::string& syn : a.synonyms_lower) {
          s = jaro_winkler_similarity(syn, key);
          if (s > best_score) {
            best_score = s;
            best = &a;
          }
        }
      }
      if (best != nullptr && best_score >= threshold) {
        proposed = best->name;
        label = "fuzzy";
        ++fuzzy;
      }
    }
    if (proposed) {
      // Counts only names found by number, name or anchor. Prefixed names, such as "col3" for
      // prefix "col" and number 3, and sanitized ones are not included.
      ++renamed;
    } else if (!prefix.empty()) {
      proposed = prefix + std::to_string(number);
    } else {
      proposed = sanitize_column_name(options.sanitize_column_names, name);
    }
    // Two columns can match the same anchor, so the proposal still has to be made unique. Both
    // passes share `records`, which also sets error column names against the names given here.
    const std::string final_name = make_unique_column_name(*proposed, records);
    if (final_name != *proposed) {
      report.warn(fmt::format("Column name collision resolved: '{}' → '{}'", *proposed, final_name));
    }
    if (final_name != name) report.debug(fmt::format("Rename: '{}' → '{}' [{}]", name, final_name, label));
    rename_map[name] = final_name;
  }
  for (const std::string& name : frame.names()) {
    if (!is_error_column(name) || ends_with_parsing_errors(name)) continue;
    const std::string base = remove_all(name, kErrorSuffix);
    auto it = rename_map.find(base);
    // With "Price" renamed to "amount", "Price_errors" is proposed as "amount_errors". An error
    // column whose base is not in the map is treated like an ordinary name and only sanitized.
    const std::string proposed =
        it != rename_map.end() ? it->second + std::string(kErrorSuffix) : sanitize_column_name(options.sanitize_column_names, name);
    const std::string final_name = make_unique_column_name(proposed, records);
    if (final_name != proposed) {
      report.warn(fmt::format("Column name collision resolved: '{}' → '{}'", proposed, final_name));
    }
    rename_map[name] = final_name;
  }
  const uint64_t errors_figure =
      static_cast<uint64_t>(rename_map.size()) - static_cast<uint64_t>(frame.num_columns());
  report.info(fmt::format("Rename complete: {} cols, renamed {} (ID:{}, Exact:{}, Fuzzy:{}), errors:{}",
                          frame.num_columns(), renamed, by_id_count, exact, fuzzy, errors_figure));
  auto next = rename_columns(frame, rename_map);
  if (!next.ok()) return next.error().wrap("Failed to collect schema");
  return next;
}

}  // namespace gw::tf
