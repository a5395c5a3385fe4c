// JSON and JSON Lines for the data-file engine: the JSON reader, with a clear refusal of compressed
// files (which would otherwise fail as garbled text).
#include <string>

#include "engines/datafile/format_reader.h"
#include "engines/json/json_reader.h"

namespace gw::datafile {
namespace {

// The name of the compression whose signature starts the data, or nothing.
const char* compression_of(std::string_view d) {
  // The size is tested before the bytes. Both sides are plain char, so bytes above 0x7F compare
  // correctly whether char is signed or not.
  if (d.size() >= 2 && d[0] == '\x1F' && d[1] == '\x8B') return "gzip";
  if (d.size() >= 4 && d.substr(0, 4) == std::string_view("\x28\xB5\x2F\xFD", 4)) return "zstd";
  // The first byte is the letter 'x', which cannot begin a JSON text, so this test refuses no
  // valid input. The second byte narrows the match to four known header values.
  if (d.size() >= 2 && d[0] == '\x78' &&
      (d[1] == '\x01' || d[1] == '\x5E' || d[1] == '\x9C' || d[1] == '\xDA')) {
    return "zlib";
  }
  return nullptr;
}

// Shared by both entry points, which differ only in the form they pass. Null data becomes an empty
// view, passes the signature check and is left to read_json.
Result<FormatTable> read_with(const SharedBytes& data, json::JsonForm form) {
  const std::string_view text = data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                     : std::string_view();
  if (const char* c = compression_of(text)) {
    return make_error(std::string("the file is compressed (") + c + "); JSON input must be uncompressed");
  }
  json::JsonReadOptions o;
  o.form = form;
  GW_ASSIGN_OR_RETURN(json::JsonTable table, json::read_json(text, o));
  FormatTable out{std::move(table.frame), {}};
  // Quotes and joins the names: a and b give 'a', 'b'. The text is empty only before the first
  // name, so that test places the commas.
  auto joined = [](const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "'" : ", '") + n + "'";
    return s;
  };
  // The row count in the messages comes from the options actually used, so the wording follows
  // that setting.
  if (!table.stats.late_columns.empty()) {
    out.warnings.push_back("keys first met after the first " + std::to_string(o.infer_rows) +
                           " records were added as columns: " + joined(table.stats.late_columns));
  }
  if (!table.stats.widened_columns.empty()) {
    out.warnings.push_back("values after the first " + std::to_string(o.infer_rows) +
                           " records widened the type of columns: " + joined(table.stats.widened_columns));
  }
  return out;
}

}  // namespace

Result<FormatTable> read_json_document_file(const SharedBytes& data) { return read_with(data, json::JsonForm::Document); }
Result<FormatTable> read_json_lines_file(const SharedBytes& data) { return read_with(data, json::JsonForm::Lines); }

}  // namespace gw::datafile
