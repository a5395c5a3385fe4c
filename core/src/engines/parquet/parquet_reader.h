// Reading a whole Parquet file into one DataFrame: footer and schema, every row group and every
// column, column chunks decoded in parallel, nested groups and lists assembled into Struct and List
// columns. Values keep their meaning in the frame's dtypes: dates and times as Date/Time, timestamps
// as Datetime in their own unit (INT96 in microseconds), UTC-adjusted ones zoned "UTC",
// decimals up to 15 digits as Float64 and wider ones as their exact decimal text, UUIDs as text.
// Bad input of any kind ends in an error value; memory is bounded by ReadLimits, never by a size the
// file declares.
#pragma once

#include <string_view>

#include "engines/parquet/column_reader.h"
#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::parquet {

struct ParquetReadOptions {
  ReadLimits limits;
  bool parallel = true;  // decode column chunks on the shared thread pool
};

Result<DataFrame> read_parquet(std::string_view bytes, const ParquetReadOptions& options = {});

}  // namespace gw::parquet
