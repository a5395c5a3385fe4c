// CSV for the data-file engine: the CSV reader with the engine's fixed settings.
#include "engines/csv/csv_reader.h"
#include "engines/datafile/format_reader.h"

namespace gw::datafile {

// Runs the CSV reader with fixed options and turns its statistics into warnings, so odd data is
// reported without failing the load.
Result<FormatTable> read_csv_file(const SharedBytes& data) {
  csv::CsvReadOptions o;
  o.separator = ',';
  o.has_header = true;
  o.infer_rows = 100;
  o.mismatch_as_null = true;
  // A null handle becomes an empty view, leaving read_csv to decide what empty input means. The
  // cast copies no bytes.
  const std::string_view text = data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                     : std::string_view();
  GW_ASSIGN_OR_RETURN(csv::CsvTable table, csv::read_csv(text, o));
  FormatTable out{std::move(table.frame), {}};
  const csv::CsvReadStats& st = table.stats;
  if (st.mismatched_values > 0) {
    out.warnings.push_back(std::to_string(st.mismatched_values) +
                           " values do not fit their column's inferred type and were read as missing");
  }
  // The message carries two separate counts: the records that were too long, and the columns
  // added.
  if (st.added_columns > 0) {
    out.warnings.push_back(std::to_string(st.long_rows) + " records have more fields than the header; " +
                           std::to_string(st.added_columns) + " columns added");
  }
  return out;
}

}  // namespace gw::datafile
