// Package relationships (the _rels parts) and part-name resolution: how a workbook finds its main
// part, its sheets, shared strings and styles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::xlsx {

struct Relationship {
  std::string id;
  std::string type;    // a URI; compare by its last segment with rel_type_is
  std::string target;  // as written
  bool external = false;
};

Result<std::vector<Relationship>> parse_relationships(std::string_view doc, std::string_view part_name);

// True when a relationship type URI ends in "/<name>" (the transitional and strict namespaces differ
// only before that segment).
bool rel_type_is(std::string_view type, std::string_view name);

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"; "" (the package) -> "_rels/.rels".
std::string rels_part_name(std::string_view part);

// Resolves a relationship target against the part that holds the relationship: relative to that
// part's folder, or from the package root when it starts with '/'. Dot segments are applied; the
// answer has no leading '/'. Fails for a target that climbs above the root.
Result<std::string> resolve_target(std::string_view source_part, std::string_view target);

}  // namespace gw::xlsx
