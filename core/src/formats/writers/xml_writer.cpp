// The generic XML writer: element names fixed once, an encoder per column, rows streamed in chunks.
#include "formats/writers/xml_writer.h"

#include <utf8proc.h>

#include <vector>

#include <fmt/format.h>

#include "formats/writers/chunk_writer.h"
#include "formats/writers/xml_text.h"
#include "frame/text_form.h"
#include "settings/format_registry.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

// Writes a frame as an indented XML document whose tags come from the data and from two options.
// Tags for cells are derived from column names and repaired where needed, while the root and row
// names come from options, which are either accepted as they are or replaced by a default. All
// tags are settled before the first byte goes into the chunk buffer, and append_rows then only
// joins ready strings with encoded cells. Option names are judged by Unicode category first and by
// the XML name rule second.
bool is_letter(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO || c == UTF8PROC_CATEGORY_NL;
}

// Category NL counts as a letter too, so a letter-like numeral passes this rule even as the first
// character, while ND and NO can only follow one.
bool is_numeral(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

// The option rule: a letter or '_' first; then letters (with the marks that belong to them), numerals,
// '-', '.', ':' and '_'. The name must also be an XML name, so that the document stays well-formed.
bool valid_option_name(std::string_view name) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(name.size());
  bool first = true;
  while (i < n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    // A length of zero or less means no code point could be read, as with broken UTF-8; going on
    // would stall the loop or move it backwards.
    if (len <= 0) return false;
    const auto cat = utf8proc_category(cp);
    bool ok = cp == '_' || is_letter(cat);
    // Digits, marks and punctuation count only after the first character: "row-1" passes, "1row"
    // fails at the '1'.
    if (!first) {
      ok = ok || is_numeral(cat) || cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cp == '-' ||
           cp == '.' || cp == ':';
    }
    if (!ok) return false;
    first = false;
    i += len;
  }
  // For an empty name the loop does not run and first is still true, which refuses it. A colon is
  // allowed here, so "ns:row" can pass, whereas xml_element_name replaces colons in column names.
  return !first && xml::is_valid_name(name, /*allow_colon=*/true);
}

// A text between double quotes with quotes, backslashes and control characters escaped by a backslash.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  str::append_debug_escaped(out, s, '"');
  out += '"';
  return out;
}

}  // namespace

std::string validate_xml_name_option(const WriteContext& context, const std::optional<std::string>& value,
                                     std::string_view key, std::string_view fallback) {
  if (!value) return std::string(fallback);
  const std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::string(fallback);
  // trimmed is only a view, so the accepted name is copied into a string of its own.
  if (valid_option_name(trimmed)) return std::string(trimmed);
  context.report.log(LogLevel::Warn,
                     fmt::format("[WRITE] write.options.{} = {} не является корректным именем XML-тега; используется "
                                 "значение по умолчанию {}",
                                 key, debug_quoted(trimmed), debug_quoted(fallback)));
  return std::string(fallback);
}

Status XmlWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Write:XML generation");
  context.report.log(LogLevel::Debug, fmt::format("Starting XML serialization of {} rows", frame.num_rows()));

  const size_t cols = frame.num_columns();
  std::vector<ColumnTextForm> forms;
  std::vector<xml::CellFn> encoders;
  std::vector<std::string> opens;   // "\n        <name>"
  std::vector<std::string> closes;  // "</name>"
  forms.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    forms.emplace_back(*frame.column(j));
    encoders.push_back(xml::cell_encoder(forms.back()));
    const std::string element = xml::xml_element_name(frame.name(j));
    // The repaired name differs from the column name exactly when that was not a valid name, so
    // this comparison is the validity test.
    if (element != frame.name(j)) {
      context.report.log(LogLevel::Warn, fmt::format("[WRITE] column {} is not a valid XML element name; written as {}",
                                                     debug_quoted(frame.name(j)), debug_quoted(element)));
    }
    // Tags are formatted once per column, not once per cell. The line break leads the start tag,
    // so nothing has to be removed after the last cell of a row.
    opens.push_back(fmt::format("\n        <{}>", element));
    closes.push_back(fmt::format("</{}>", element));
  }
  const std::string root = validate_xml_name_option(context, context.write_options().xml_root, "xml_root", "dataset");
  const std::string row = validate_xml_name_option(context, context.write_options().xml_row, "xml_row", "row");
  const std::string row_open = fmt::format("\n    <{}>", row);
  const std::string row_close = fmt::format("\n    </{}>", row);

  ChunkWriter out(sink);
  std::string& buf = out.buffer();
  buf += '<';
  buf += root;
  buf += '>';
  GW_RETURN_IF_ERROR(xml::append_rows(out, frame.num_rows(), forms, encoders, row_open, row_close, opens, closes));
  // The line break belongs to the end tag; a frame without rows gives "<dataset>", a line feed and
  // "</dataset>" with the default root.
  buf += "\n</";
  buf += root;
  buf += '>';
  GW_RETURN_IF_ERROR(out.flush());
  context.report.debug("XML serialization completed");
  return Status::success();
}

std::unique_ptr<FormatWriter> make_xml_writer() { return std::make_unique<XmlWriter>(); }

}  // namespace gw
