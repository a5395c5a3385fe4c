// Parquet for the data-file engine: our Parquet reader over the shared file buffer, every column and
// every row group, decoded in parallel.
#include "engines/datafile/format_reader.h"
#include "engines/parquet/parquet_reader.h"

namespace gw::datafile {

Result<FormatTable> read_parquet_file(const SharedBytes& data) {
  const std::string_view bytes =
      data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size()) : std::string_view();
  GW_ASSIGN_OR_RETURN(DataFrame frame, parquet::read_parquet(bytes));
  return FormatTable{std::move(frame), {}};
}

}  // namespace gw::datafile
