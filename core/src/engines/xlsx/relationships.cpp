// Relationship parts and target resolution.
#include "engines/xlsx/relationships.h"

#include "engines/xlsx/xml_document.h"

namespace gw::xlsx {

Result<std::vector<Relationship>> parse_relationships(std::string_view doc, std::string_view part_name) {
  std::vector<Relationship> rels;
  Status st = walk_tags(doc, part_name, [&](const xml::Tag& tag, int) -> Status {
    // End tags are passed over so that a start and end pair adds one entry, just as an
    // empty-element tag does. The depth is unused, so nesting does not matter.
    if (tag.kind == xml::TagKind::End || !tag.is("Relationship")) return Status::success();
    Relationship r;
    GW_ASSIGN_OR_RETURN(r.id, attr_text(tag.attr("Id")));
    GW_ASSIGN_OR_RETURN(r.type, attr_text(tag.attr("Type")));
    GW_ASSIGN_OR_RETURN(r.target, attr_text(tag.attr("Target")));
    std::string_view mode = tag.attr("TargetMode");
    // The match is exact: a missing TargetMode or another spelling leaves the relationship
    // internal.
    r.external = mode == "External";
    rels.push_back(std::move(r));
    return Status::success();
  });
  if (!st.ok()) return st.error();
  return rels;
}

bool rel_type_is(std::string_view type, std::string_view name) {
  // The strict size test guarantees a character before the suffix. With name "styles", a type
  // ending in "/styles" matches, while "/tablestyles" fails because 'e' precedes the suffix.
  return type.size() > name.size() && type.compare(type.size() - name.size(), name.size(), name) == 0 &&
         type[type.size() - name.size() - 1] == '/';
}

std::string rels_part_name(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
  std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + file + ".rels";
}

Result<std::string> resolve_target(std::string_view source_part, std::string_view target) {
  std::string path;
  if (!target.empty() && target.front() == '/') {
    path = std::string(target.substr(1));
  } else {
    // The folder keeps its slash, so "xl/workbook.xml" with "worksheets/a.xml" joins to
    // "xl/worksheets/a.xml".
    size_t slash = source_part.rfind('/');
    if (slash != std::string_view::npos) path = std::string(source_part.substr(0, slash + 1));
    path += target;
  }
  std::vector<std::string> segs;
  size_t i = 0;
  // An empty path or a trailing slash yields one last empty segment, which is dropped below.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // Tested before pop_back, which is undefined on an empty vector. "xl/../a.xml" resolves to
      // "a.xml", but "../a.xml" from the root fails.
      if (segs.empty())
        return make_error("relationship target '" + std::string(target) + "' leaves the package");
      segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k) out += '/';
    out += segs[k];
  }
  return out;
}

}  // namespace gw::xlsx
