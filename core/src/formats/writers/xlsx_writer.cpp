// The XLSX writer: per-column cell writers chosen once, rows written in order, the workbook file
// streamed to the sink.
#include "formats/writers/xlsx_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/writers/output_stream.h"
#include "base/time/civil_date.h"
#include "frame/text_form.h"
#include "base/text/utf8.h"
#include "settings/format_registry.h"
#include "util/run_context.h"

namespace gw {
namespace {

constexpr std::string_view kAliases[] = {"excel"};
constexpr double kEpochSerial = 25569.0;  // 1970-01-01 in the 1900 date system
constexpr size_t kWidthSampleRows = 200;
constexpr size_t kMaxWidth = 60;
constexpr size_t kMinWidth = 8;
constexpr size_t kCopyChunk = 1 << 20;

struct Options {
  std::string sheet_name = "Sheet1";
  bool bold_header = true;
  bool autofilter = true;
  bool freeze_header = true;
};

Options read_options(const WriteContext& context) {
  Options o;
  const WriteOptions& options = context.write_options();
  if (const auto& name = options.xlsx_sheet_name; name && !trim_unicode(*name).empty()) {
    o.sheet_name = *name;
  }
  o.bold_header = options.xlsx_bold_header.value_or(true);
  o.autofilter = options.xlsx_autofilter.value_or(true);
  o.freeze_header = options.xlsx_freeze_header.value_or(true);
  return o;
}

std::string error_text(lxw_error e) { return lxw_strerror(e); }

// A temporary file removed when the holder goes out of scope.
class TempFile {
 public:
  static Result<TempFile> create(const std::filesystem::path& dir) {
    std::string path = (dir / ".xlsx-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Error(os_error_text(errno));
    ::close(fd);
    return TempFile(std::move(path));
  }
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Closes (and frees) a workbook that was not closed on the way out.
struct WorkbookGuard {
  lxw_workbook* wb = nullptr;
  ~WorkbookGuard() {
    if (wb != nullptr) workbook_close(wb);
  }
  lxw_error close() { return workbook_close(std::exchange(wb, nullptr)); }
};

struct Formats {
  lxw_format* header = nullptr;
  lxw_format* date = nullptr;
  lxw_format* datetime = nullptr;
  lxw_format* time = nullptr;
};

// One column's cell writer, chosen once by its dtype.
struct XlsxColumn;
using CellFn = lxw_error (*)(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t row,
                             std::string& scratch);
struct XlsxColumn {
  ColumnTextForm form;
  CellFn write;
  const char* label;
  lxw_format* format;
};

// NUL (which would end the library's C string, cutting the text short) and U+FFFE and U+FFFF (which XML
// does not allow, not even as a character reference) become U+FFFD, as in the XML writers. The other
// control characters are written by the library in the _xHHHH_ form that spreadsheet readers decode.
void replace_unwritable(std::string& text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  if (text.find('\0') == std::string::npos && text.find('\xEF') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\0') {
      out.append(kReplacement, 3);
    } else if (ch == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out.append(kReplacement, 3);
      i += 2;
    } else {
      out += ch;
    }
  }
  text.swap(out);
}

lxw_error write_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, std::string_view text, std::string& scratch,
                     lxw_format* format = nullptr) {
  // The worksheet's XML must stay well-formed: bytes that are not UTF-8 become U+FFFD. A copy also
  // gives the text the terminating NUL the library needs.
  if (is_valid_utf8(text)) {
    scratch.assign(text);
  } else {
    scratch = utf8_lossy(text);
  }
  replace_unwritable(scratch);
  return worksheet_write_string(ws, r, c, scratch.c_str(), format);
}

lxw_error cell_boolean(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i, std::string&) {
  return worksheet_write_boolean(ws, r, c, col.form.column().values<uint8_t>()[i] != 0, nullptr);
}

template <DType T>
lxw_error cell_number(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i,
                      std::string& scratch) {
  const double v = static_cast<double>(col.form.column().values<storage_t<T>>()[i]);
  if constexpr (is_float(T)) {
    if (!std::isfinite(v)) {
      scratch.clear();
      col.form.append(scratch, i);  // NaN, inf, -inf
      return worksheet_write_string(ws, r, c, scratch.c_str(), nullptr);
    }
  }
  return worksheet_write_number(ws, r, c, v, nullptr);
}

lxw_error cell_date(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i, std::string&) {
  const double days = static_cast<double>(col.form.column().values<int32_t>()[i]);
  return worksheet_write_number(ws, r, c, days + kEpochSerial, col.format);
}

lxw_error cell_datetime(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i, std::string&) {
  // serial = value ÷ units per second ÷ 86400 + 25569, in the column's own unit.
  const Column& column = col.form.column();
  const double v = static_cast<double>(column.values<int64_t>()[i]);
  const double per_second = static_cast<double>(units_per_second(column.datetime().unit));
  return worksheet_write_number(ws, r, c, v / per_second / 86400.0 + kEpochSerial, col.format);
}

lxw_error cell_time(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i, std::string&) {
  const double us = static_cast<double>(col.form.column().values<int64_t>()[i]);
  return worksheet_write_number(ws, r, c, us / static_cast<double>(kMicrosPerDay), col.format);
}

lxw_error cell_string(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i,
                      std::string& scratch) {
  return write_text(ws, r, c, col.form.column().string_at(i), scratch);
}

lxw_error cell_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const XlsxColumn& col, size_t i,
                    std::string& scratch) {
  std::string text;
  col.form.append(text, i);
  return write_text(ws, r, c, text, scratch);
}

XlsxColumn plan_column(const Column& column, const Formats& formats) {
  return visit_dtype(column.dtype(), [&](auto tag) -> XlsxColumn {
    constexpr DType T = decltype(tag)::kType;
    const ColumnTextForm form(column);
    if constexpr (T == DType::Boolean) return {form, cell_boolean, "логическое значение", nullptr};
    else if constexpr (is_unsigned_integer(T)) return {form, cell_number<T>, "беззнаковое число", nullptr};
    else if constexpr (is_signed_integer(T)) return {form, cell_number<T>, "целое число", nullptr};
    else if constexpr (is_float(T)) return {form, cell_number<T>, "дробное число", nullptr};
    else if constexpr (T == DType::Date) return {form, cell_date, "дата", formats.date};
    // A zoned date-time is a text cell (its cast to text, with the offset): a serial has no zone.
    else if constexpr (T == DType::Datetime) {
      if (!column.datetime().zone.empty()) return {form, cell_text, "текст", nullptr};
      return {form, cell_datetime, "дата-время", formats.datetime};
    }
    else if constexpr (T == DType::Time) return {form, cell_time, "время", formats.time};
    else if constexpr (T == DType::String) return {form, cell_string, "текст", nullptr};
    else return {form, cell_text, "текст", nullptr};  // Duration, nested values, Null
  });
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// The column's width in characters: its name and its first 200 values, plus 2, within 8..60.
double column_width(std::string_view name, const ColumnTextForm& form) {
  size_t len = char_count(name);
  const size_t sample = std::min(form.column().size(), kWidthSampleRows);
  std::string text;
  for (size_t i = 0; i < sample && len < kMaxWidth; ++i) {
    text.clear();
    if (form.append(text, i)) len = std::max(len, char_count(text));
  }
  return static_cast<double>(std::clamp(len + 2, kMinWidth, kMaxWidth));
}

// Copies the finished workbook file to the sink in chunks.
Status copy_to_sink(const std::string& path, ByteSink& sink, uint64_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("XLSX: ошибка сборки файла: {}", os_error_text(errno)));
  std::string chunk(kCopyChunk, '\0');
  Status st;
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Error(fmt::format("XLSX: ошибка сборки файла: {}", os_error_text(errno)));
      break;
    }
    if (n == 0) break;
    bytes += static_cast<uint64_t>(n);
    st = sink.write(std::string_view(chunk.data(), static_cast<size_t>(n)));
    if (!st.ok()) {
      st = Error(fmt::format("XLSX: ошибка записи в поток: {}", st.error().message()));
      break;
    }
  }
  ::close(fd);
  return st;
}

}  // namespace

std::span<const std::string_view> XlsxWriter::aliases() const { return kAliases; }

Status XlsxWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  const ReportHandle& report = context.report;
  const Options opt = read_options(context);
  const size_t rows = frame.num_rows();
  const size_t cols = frame.num_columns();
  report.log(LogLevel::Info,
             fmt::format("[XLSX] serialization start: {} rows x {} cols, sheet='{}'", rows, cols, opt.sheet_name));

  std::error_code ec;
  const std::filesystem::path dir =
      context.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(context.temp_dir);
  auto file = TempFile::create(dir);
  if (!file.ok()) return Error(fmt::format("XLSX: ошибка сборки файла: {}", file.error().message()));
  std::string tmpdir = dir.string();
  lxw_workbook_options wb_options{};
  wb_options.constant_memory = static_cast<uint64_t>(rows) * cols > kXlsxConstantMemoryCells ? LXW_TRUE : LXW_FALSE;
  wb_options.tmpdir = tmpdir.data();
  wb_options.use_zip64 = LXW_TRUE;
  WorkbookGuard wb{workbook_new_opt(file->path().c_str(), &wb_options)};
  if (wb.wb == nullptr) return Error("XLSX: ошибка сборки файла: workbook could not be created");

  Formats formats;
  if (cols > 0) {
    if (opt.bold_header) {
      formats.header = workbook_add_format(wb.wb);
      format_set_bold(formats.header);
    }
    formats.date = workbook_add_format(wb.wb);
    format_set_num_format(formats.date, "yyyy-mm-dd");
    formats.datetime = workbook_add_format(wb.wb);
    format_set_num_format(formats.datetime, "yyyy-mm-dd hh:mm:ss");
    formats.time = workbook_add_format(wb.wb);
    format_set_num_format(formats.time, "hh:mm:ss");
  }
  if (const lxw_error e = workbook_validate_sheet_name(wb.wb, opt.sheet_name.c_str()); e != LXW_NO_ERROR) {
    return Error(fmt::format("XLSX: не удалось задать имя листа: {}", error_text(e)));
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb.wb, opt.sheet_name.c_str());
  if (ws == nullptr) return Error("XLSX: не удалось задать имя листа: worksheet could not be added");

  if (cols == 0) {
    report.warn("[XLSX] DataFrame без колонок — записан пустой лист");
    if (const lxw_error e = wb.close(); e != LXW_NO_ERROR) {
      return Error(fmt::format("XLSX: ошибка сборки файла: {}", error_text(e)));
    }
    uint64_t bytes = 0;
    return copy_to_sink(file->path(), sink, bytes);
  }

  // Column indices past the worksheet's last column are held at its limit, where the library refuses
  // them; so are row indices.
  auto col_index = [](size_t j) { return static_cast<lxw_col_t>(std::min<size_t>(j, LXW_COL_MAX)); };
  auto row_index = [](size_t k) { return static_cast<lxw_row_t>(std::min<size_t>(k, LXW_ROW_MAX)); };

  std::vector<XlsxColumn> plan;
  plan.reserve(cols);
  std::string scratch;
  for (size_t j = 0; j < cols; ++j) {
    plan.push_back(plan_column(*frame.column(j), formats));
    if (const lxw_error e = write_text(ws, 0, col_index(j), frame.name(j), scratch, formats.header);
        e != LXW_NO_ERROR) {
      return Error(fmt::format("XLSX: шапка (колонка {}): {}", j, error_text(e)));
    }
  }

  // Rows in order: constant-memory mode keeps only the current row.
  for (size_t k = 0; k < rows; ++k) {
    // The library keeps the sheet to itself until the end: a stopped run is noticed here.
    if (k % 4096 == 0) {
      try {
        check_cancelled();
      } catch (const RunLimitExceeded& e) {
        return Error(e.what());
      }
    }
    const lxw_row_t r = row_index(k + 1);
    for (size_t j = 0; j < cols; ++j) {
      const XlsxColumn& col = plan[j];
      if (col.form.column().is_null(k)) continue;
      if (const lxw_error e = col.write(ws, r, col_index(j), col, k, scratch); e != LXW_NO_ERROR) {
        return Error(fmt::format("XLSX: {} (колонка {}): {}", col.label, j, error_text(e)));
      }
    }
  }

  for (size_t j = 0; j < cols; ++j) {
    const lxw_col_t c = col_index(j);
    if (const lxw_error e = worksheet_set_column(ws, c, c, column_width(frame.name(j), plan[j].form), nullptr);
        e != LXW_NO_ERROR) {
      return Error(fmt::format("XLSX: ширина колонки (колонка {}): {}", j, error_text(e)));
    }
  }

  if (opt.autofilter && rows > 0) {
    if (const lxw_error e = worksheet_autofilter(ws, 0, 0, row_index(rows), col_index(cols - 1));
        e != LXW_NO_ERROR) {
      return Error(fmt::format("XLSX: автофильтр: {}", error_text(e)));
    }
  }
  if (opt.freeze_header) worksheet_freeze_panes(ws, 1, 0);

  if (const lxw_error e = wb.close(); e != LXW_NO_ERROR) {
    return Error(fmt::format("XLSX: ошибка сборки файла: {}", error_text(e)));
  }
  uint64_t bytes = 0;
  GW_RETURN_IF_ERROR(copy_to_sink(file->path(), sink, bytes));
  report.add_stat("xlsx_bytes", static_cast<double>(bytes));
  report.log(LogLevel::Info, fmt::format("[XLSX] serialization done: {} байт ({} строк)", bytes, rows));
  return Status::success();
}

std::unique_ptr<FormatWriter> make_xlsx_writer() { return std::make_unique<XlsxWriter>(); }

}  // namespace gw
