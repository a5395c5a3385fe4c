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

struct Anchor {
  std::string name;
  std::string name_lower;
  std::vector<std::string> synonyms_lower;
};

std::vector<Anchor> read_anchors(const Json* spec) {
  std::vector<Anchor> out;
  const Json* names = json_member(spec, "names");
  if (names == nullptr || !names->is_array()) return out;
  for (const Json& e : *names) {
    Anchor a;
    if (e.is_string()) {
      a.name = e.get<std::string>();
    } else if (e.is_object()) {
      const Json* n = json_member(&e, "name");
      if (n != nullptr && n->is_string()) a.name = n->get<std::string>();
      const Json* syn = json_member(&e, "synonyms");
      if (syn != nullptr && syn->is_array()) {
        for (const Json& s : *syn) {
          if (s.is_string()) a.synonyms_lower.push_back(lower_unicode(s.get_ref<const std::string&>()));
        }
      }
    } else {
      continue;
    }
    a.name_lower = lower_unicode(a.name);
    out.push_back(std::move(a));
  }
  return out;
}

bool ends_with_parsing_errors(std::string_view s) { return s.ends_with("parsing_errors"); }

std::string remove_all(std::string s, std::string_view what) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
  return s;
}

}  // namespace

Result<DataFrame> rename_columns_stage(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:Rename columns");
  const ReportHandle& report = ctx.report;
  const Json* config = ctx.transformer.config_ptr();
  const std::string prefix = json_string_at(config, "/transform/column_prefix").value_or("");
  const Json* by_id = json_at(config, "/transform/map_column_name_by_id");
  const Json* by_name = json_at(config, "/transform/map_column_name_by_name");
  const Json* anchor_spec = json_at(config, "/transform/anchor_columns");
  const bool anchors_on = anchor_spec != nullptr && anchor_spec->is_object() &&
                          json_member(anchor_spec, "names") != nullptr && json_member(anchor_spec, "names")->is_array();
  const std::vector<Anchor> anchors = anchors_on ? read_anchors(anchor_spec) : std::vector<Anchor>{};
  double threshold = 0.85;
  if (const Json* t = json_member(anchor_spec, "threshold"); t != nullptr && t->is_number()) threshold = t->get<double>();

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
    ++number;
    const std::string key = std::string(trim_unicode(lower_unicode(name)));
    std::optional<std::string> proposed;
    std::string_view label = "none";
    if (const Json* e = json_member(by_id, std::to_string(number)); e != nullptr && e->is_string()) {
      proposed = e->get<std::string>();
      label = "by_id";
      ++by_id_count;
    } else if (const Json* e2 = json_member(by_name, name); e2 != nullptr && e2->is_string()) {
      proposed = e2->get<std::string>();
      label = "exact_name";
      ++exact;
    } else if (anchors_on) {
      double best_score = 0.0;
      const Anchor* best = nullptr;
      for (const Anchor& a : anchors) {
        double s = jaro_winkler_similarity(a.name_lower, key);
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
      ++renamed;
    } else if (!prefix.empty()) {
      proposed = prefix + std::to_string(number);
    } else {
      proposed = sanitize_column_name(config, name);
    }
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
    const std::string proposed =
        it != rename_map.end() ? it->second + std::string(kErrorSuffix) : sanitize_column_name(config, name);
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
