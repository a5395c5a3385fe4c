// The 1C XML writer: column declarations, then the rows, each cell by its column's text form.
#include "formats/writers/xml1c_writer.h"

#include <vector>

#include <fmt/format.h>

#include "formats/writers/chunk_writer.h"
#include "formats/writers/xml_text.h"
#include "frame/text_form.h"

namespace gw {
namespace {

// Writes a frame as one XML table in which cells belong to their column by position, not by tag
// name. It first prepares a text form and an encoder per column, then puts the root tag and the
// column declarations into the chunk buffer, and lets append_rows add the rows behind them.
constexpr std::string_view kRootStart =
    "<ValueTable xmlns=\"http://v8.1c.ru/8.1/data/core\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"ValueTable\">";

}  // namespace

Status Xml1cWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Writer: 1C XML Generation (optimized)");
  context.report.log(LogLevel::Debug, fmt::format("Starting 1C XML serialization of {} rows", frame.num_rows()));

  const size_t cols = frame.num_columns();
  std::vector<ColumnTextForm> forms;
  std::vector<xml::CellFn> encoders;
  forms.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    forms.emplace_back(*frame.column(j), TextStyle{DatetimeText::IsoSeconds});
    encoders.push_back(xml::cell_encoder(forms.back()));
  }

  ChunkWriter out(sink);
  std::string& buf = out.buffer();
  buf += kRootStart;
  for (size_t j = 0; j < cols; ++j) {
    buf += "<column><Name xsi:type=\"xs:string\">";
    // A column name is character data here, not a tag, so escaping is enough: "a<b" becomes
    // "a&lt;b".
    xml::append_escaped(buf, frame.name(j));
    buf += "</Name><ValueType><Type>xs:string</Type><StringQualifiers/></ValueType></column>";
  }
  // append_rows looks its tags up by column index, so the same tag is repeated cols times.
  const std::vector<std::string> opens(cols, "<Value>");
  const std::vector<std::string> closes(cols, "</Value>");
  GW_RETURN_IF_ERROR(xml::append_rows(out, frame.num_rows(), forms, encoders, "<row>", "</row>", opens, closes));
  buf += "</ValueTable>";
  // append_rows may leave rows in the buffer, and the end tag was added after it, so the tail
  // reaches the sink only through this flush.
  GW_RETURN_IF_ERROR(out.flush());
  context.report.debug("1C XML serialization completed");
  return Status::success();
}

std::unique_ptr<FormatWriter> make_xml1c_writer() { return std::make_unique<Xml1cWriter>(); }

}  // namespace gw
