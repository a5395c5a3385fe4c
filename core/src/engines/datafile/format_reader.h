// The readers behind the data-file engine, one per file format (one file each in this folder): each
// turns the whole input file into one DataFrame, or fails with the reader's own message (the engine
// puts the display name and the format label in front). Warnings are lines the engine logs at WARN.
#pragma once

#include <string>
#include <vector>

#include "engines/engine.h"
#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::datafile {

struct FormatTable {
  DataFrame frame;
  std::vector<std::string> warnings;
};

using FormatReader = Result<FormatTable> (*)(const SharedBytes& data);

// Comma-separated, first line the header, types inferred from the first 100 records, values that do
// not parse as their column's type read as missing; read in place.
Result<FormatTable> read_csv_file(const SharedBytes& data);
// The whole file is one JSON document: an array of objects or one object.
Result<FormatTable> read_json_document_file(const SharedBytes& data);
// One JSON object per line (JSON Lines, NDJSON); read in place.
Result<FormatTable> read_json_lines_file(const SharedBytes& data);
// Parquet: every column and row group, read in place (engines/parquet).
Result<FormatTable> read_parquet_file(const SharedBytes& data);

}  // namespace gw::datafile
