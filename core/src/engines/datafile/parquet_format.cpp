// Parquet for the data-file engine. The reader is not part of this build yet: every file is refused
// with a plain message, so the engine's load fails cleanly instead of guessing at the bytes.
#include "engines/datafile/format_reader.h"

namespace gw::datafile {

Result<FormatTable> read_parquet_file(const SharedBytes& /*data*/) {
  return make_error("Parquet input is not available yet in this build");
}

}  // namespace gw::datafile
