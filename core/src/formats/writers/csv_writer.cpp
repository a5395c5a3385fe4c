// The CSV writer: separator and header from the options, then one field encoder per column.
#include "formats/writers/csv_writer.h"

#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/writers/chunk_writer.h"
#include "formats/writers/ordered_blocks.h"
#include "frame/text_form.h"

namespace gw {
namespace {

constexpr char kDefaultSeparator = ';';

// True when `text` holds the separator, a double quote, CR or LF.
bool needs_quotes(std::string_view text, char sep) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i vs = _mm_set1_epi8(sep);
  const __m128i vq = _mm_set1_epi8('"');
  const __m128i vr = _mm_set1_epi8('\r');
  const __m128i vn = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vs), _mm_cmpeq_epi8(x, vq)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, vr), _mm_cmpeq_epi8(x, vn)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    if (c == sep || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// Appends one text field: quoted when needed, "" when empty, and otherwise its bytes as they are (a
// text that starts like a formula, such as a phone number "+7 (495) ...", is data the loaders import
// as is).
void append_text_field(std::string& out, std::string_view text, char sep) {
  if (text.empty()) {
    out += "\"\"";
    return;
  }
  if (!needs_quotes(text, sep)) {
    out += text;
    return;
  }
  out += '"';
  size_t start = 0;
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    out.append(text.data() + start, q + 1 - start);
    out += '"';
    start = q + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

// Appends the field of one cell (nothing for a null).
using FieldFn = void (*)(std::string& out, const ColumnTextForm& form, size_t row, char sep, std::string& scratch);

void field_string(std::string& out, const ColumnTextForm& form, size_t i, char sep, std::string&) {
  const Column& c = form.column();
  if (!c.is_null(i)) append_text_field(out, c.string_at(i), sep);
}

// Forms that may hold the separator (nested values; typed values when the separator is a character
// they use): built first, then quoted as needed.
void field_checked(std::string& out, const ColumnTextForm& form, size_t i, char sep, std::string& scratch) {
  scratch.clear();
  if (form.append(scratch, i)) append_text_field(out, scratch, sep);
}

void field_plain(std::string& out, const ColumnTextForm& form, size_t i, char, std::string&) { form.append(out, i); }

// Characters the typed text forms are made of besides letters and digits.
bool typed_forms_use(char sep) {
  const auto c = static_cast<unsigned char>(sep);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || sep == '.' || sep == '-' ||
         sep == ':' || sep == '+' || sep == ' ';
}

FieldFn field_encoder(const ColumnTextForm& form, char sep) {
  if (form.column().dtype() == DType::String) return field_string;
  if (form.may_need_escaping() || typed_forms_use(sep)) return field_checked;
  return field_plain;
}

// The separator of `csv_delimiter`: its first character when that is ASCII, else ';'.
char separator_option(const WriteContext& context) {
  const std::optional<std::string>& text = context.write_options().csv_delimiter;
  if (!text || text->empty()) return kDefaultSeparator;
  const auto first = static_cast<unsigned char>((*text)[0]);
  if (first >= 0x80) return kDefaultSeparator;
  const char sep = static_cast<char>(first);
  if (sep == '"' || sep == '\r' || sep == '\n') {
    context.report.log(LogLevel::Warn,
                       fmt::format("[WRITE] write.options.csv_delimiter: a double quote or line break cannot separate "
                                   "fields; using \"{}\"",
                                   kDefaultSeparator));
    return kDefaultSeparator;
  }
  return sep;
}

}  // namespace

Status CsvWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Write:CSV generation");
  context.report.log(LogLevel::Debug, fmt::format("Starting CSV serialization of {} rows", frame.num_rows()));
  const char sep = separator_option(context);
  const bool header = context.write_options().csv_has_header.value_or(true);

  const size_t cols = frame.num_columns();
  std::vector<ColumnTextForm> forms;
  std::vector<FieldFn> encoders;
  forms.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    forms.emplace_back(*frame.column(j), TextStyle{DatetimeText::IsoFraction});
    encoders.push_back(field_encoder(forms.back(), sep));
  }

  ChunkWriter out(sink);
  std::string& buf = out.buffer();
  if (header && cols > 0) {
    for (size_t j = 0; j < cols; ++j) {
      if (j > 0) buf += sep;
      append_text_field(buf, frame.name(j), sep);
    }
    buf += '\n';
  }
  // Rows are encoded in blocks on several threads and handed on in order, in the chunks that
  // appending them one by one would give.
  const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
    std::string scratch;
    std::string& text = block.bytes;
    for (size_t k = begin; k < end; ++k) {
      for (size_t j = 0; j < cols; ++j) {
        if (j > 0) text += sep;
        encoders[j](text, forms[j], k, sep, scratch);
      }
      text += '\n';
      end_row(block);
    }
  };
  RowChunker chunker(sink, ChunkWriter::kChunkBytes, buf);
  GW_RETURN_IF_ERROR(encode_rows_in_order(frame.num_rows(), encode,
                                          [&](EncodedBlock& block) { return chunker.take(block); },
                                          OrderedBlockOptions{.block_bytes = ChunkWriter::kChunkBytes, .max_held_bytes = kTextBlocksHeldBytes}));
  chunker.finish();
  GW_RETURN_IF_ERROR(out.flush());
  context.report.debug("CSV serialization completed");
  return Status::success();
}

std::unique_ptr<FormatWriter> make_csv_writer() { return std::make_unique<CsvWriter>(); }

}  // namespace gw
