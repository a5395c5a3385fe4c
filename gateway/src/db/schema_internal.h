// Internal pieces of the schema code: table definitions and the dialect substitution.
#pragma once

#include <string>
#include <vector>

#include "db/schema.h"

namespace gw::db {

struct IndexDef {
  std::string name;
  bool unique;
  std::string columns;
};

struct TableDef {
  std::string name;
  std::string columns;  // with {AUTO} {TS} {BF} {BT} fragments
  std::vector<IndexDef> indexes;
};

const std::vector<TableDef>& table_defs();
std::string dialect(const std::string& text, const std::string& driver);

}  // namespace gw::db
