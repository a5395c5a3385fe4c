// Engine choice by configured name, then by file extension; the table of the build's engine makers;
// the placeholder engine for kinds that are not part of the build.
#include "engines/engine_factory.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "engines/csv/csv_engine.h"
#include "engines/datafile/datafile_engine.h"
#include "engines/stream/streaming_engine.h"
#include "engines/vt/vt_engine.h"
#include "engines/workbook/calamine_engine.h"
#include "base/text/utf8.h"
#include "settings/format_registry.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// Refuses everything: stands in for an engine kind whose implementation is not in the build.
class UnavailableEngine final : public Engine {
 public:
  // The name is kept as an owned copy, so the view that name() hands out stays valid for as long
  // as this engine lives.
  explicit UnavailableEngine(std::string name) : name_(std::move(name)) {}

  // Doubled braces are fmt's escape for literal ones: the name "vt" prints as UnavailableEngine {
  // name: vt }.
  std::string debug_string() const override { return fmt::format("UnavailableEngine {{ name: {} }}", name_); }
  Status load_file_into_cache(SharedBytes, std::string_view, const SharedCacheHandle&, const ReportHandle&) override {
    return refusal();
  }
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData&, uint64_t, std::optional<uint64_t>,
                                                 std::optional<uint64_t>, const ReportHandle&) override {
    return refusal();
  }
  Result<SheetFrame> read_sheet(std::string_view, uint64_t) override { return refusal(); }
  Status load_file(std::string_view) override { return refusal(); }
  Result<std::vector<std::string>> sheet_names(std::string_view) override { return refusal(); }
  std::optional<ColumnKinds> last_column_types() const override { return std::nullopt; }
  std::unique_ptr<Engine> clone_box() const override { return std::make_unique<UnavailableEngine>(name_); }
  // With an empty list, engine_supports_extension answers false for this engine whatever text it
  // is asked about.
  std::span<const std::string_view> supported_formats() const override { return {}; }
  std::string_view name() const override { return name_; }

 private:
  // Building the placeholder succeeds; this error appears only once an operation is called, which
  // lets the factory always hand back an engine.
  Error refusal() const { return Error(fmt::format("Engine '{}' is not available in this build", name_)); }
  std::string name_;
};

// The switch has no default, so compilers that check enum switches can point out a kind added
// later. The last return covers values outside the enumerators.
std::string_view kind_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::Workbook: return kWorkbookEngineName;
    case EngineKind::DataFile: return kDataFileEngineName;
    case EngineKind::Csv: return kCsvEngineName;
    case EngineKind::Vt: return kVtEngineName;
    case EngineKind::Streaming: return kStreamingEngineName;
  }
  return "unknown";
}

// Taking the array by reference lets N be deduced from the list. The comparison is exact, so the
// lower-case lists match only because metrics_extension has already lower-cased its result.
template <size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

}  // namespace

// ---- The build's engines -------------------------------------------------------------------------------
// Each engine adds its maker here (a function of its own header taking the job options).
const EngineMakers& builtin_engine_makers() {
  // Built once, on the first call, and alive until the program ends, so default arguments may bind
  // to the returned reference. The initialisers go by position and share one type: swapping two
  // would still compile but give the wrong engine, so keep them in the field order of
  // EngineMakers.
  static const EngineMakers kMakers{
      /*workbook=*/make_calamine_engine,
      /*data_file=*/make_data_file_engine,
      /*csv=*/make_csv_engine,
      /*vt=*/make_vt_engine,
      /*streaming=*/make_streaming_engine,
  };
  return kMakers;
}

// The reference points into this table, so the table must outlive its use. A value outside the
// enumerators gets the workbook maker.
const EngineMaker& EngineMakers::for_kind(EngineKind kind) const {
  switch (kind) {
    case EngineKind::Workbook: return workbook;
    case EngineKind::DataFile: return data_file;
    case EngineKind::Csv: return csv;
    case EngineKind::Vt: return vt;
    case EngineKind::Streaming: return streaming;
  }
  return workbook;
}

std::unique_ptr<Engine> make_unavailable_engine(std::string_view name) {
  return std::make_unique<UnavailableEngine>(std::string(name));
}

// An empty maker and a maker that returns null both end at the placeholder, so the result is not
// null. The maker is tested before the call because calling an empty std::function throws. With no
// vt maker, for example, Vt yields an engine whose refusals name 'vt'.
std::unique_ptr<Engine> make_engine(EngineKind kind, const JobOptionsPtr& options, const EngineMakers& makers) {
  const EngineMaker& maker = makers.for_kind(kind);
  if (maker) {
    if (auto engine = maker(options)) return engine;
  }
  return make_unavailable_engine(kind_name(kind));
}

// ---- Settings and file metrics -------------------------------------------------------------------------


namespace {

// The text after the last dot of the file name, lower-cased; invalid UTF-8 replaced by U+FFFD.
std::string metrics_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "dir/a.csv/" leaves "a.csv", while "/" leaves an empty
  // name and so no extension.
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  // "a.b.csv" gives "csv"; "csv" has no dot and ".csv" has it first, so both give an empty
  // extension. Searching only the file name keeps a dot in a directory, as in "v1.2/data", from
  // counting.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = file.substr(dot + 1);
  std::string out;
  out.reserve(ext.size());
  for (size_t i = 0; i < ext.size();) {
    // Copy valid sequences; replace each invalid byte.
    size_t len = 1;
    auto b = static_cast<unsigned char>(ext[i]);
    if (b >= 0x80) {
      // The lead byte's high bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3, and a
      // stray continuation byte such as 0x82 gives 0 and is replaced.
      len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      if (len == 0 || i + len > ext.size() || !is_valid_utf8(ext.substr(i, len))) {
        out += "\xEF\xBF\xBD";
        // Only one byte is skipped, so the bytes after a bad lead are judged afresh: 0xC3 followed
        // by 'x' keeps the 'x', and a cut-off 0xE2 0x82 at the end becomes two replacement
        // characters.
        ++i;
        continue;
      }
    }
    out.append(ext.substr(i, len));
    i += len;
  }
  return str::lower(out);
}

Result<std::vector<uint8_t>> read_whole_file(std::string_view path) {
  // fopen needs a terminated string, which a string_view does not promise, hence the copy. The
  // unique_ptr closes the file on every way out.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(std::string(path).c_str(), "rb"), &std::fclose);
  if (!f) return Error(std::error_code(errno, std::generic_category()).message());
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.insert(out.end(), buf, buf + n);
    // A short count means end of file or an error, and ferror below tells them apart. A file of
    // exactly 65536 bytes takes a second round that reads 0; an empty file gives an empty vector,
    // not an error.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Error(std::error_code(errno, std::generic_category()).message());
  return out;
}

bool has_non_ascii(std::string_view path) {
  // Where char is signed, bytes above 127 are negative, so without the cast the comparison would
  // never be true.
  return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

}  // namespace

FileMetrics FileMetrics::from_path_and_size(std::string_view path, uint64_t size_bytes) {
  static constexpr std::string_view kKnown[] = {"csv", "ods", "xls", "xlsx", "xlsm", "xlsb", "1cvt", "1c_vt", "vt"};
  FileMetrics m;
  m.extension = metrics_extension(path);
  // Integer division rounds down: 1572864 bytes give 1, and anything under 1 MiB gives 0.
  m.size_mb = size_bytes / 1048576;
  m.sheets = 0;
  m.non_ascii_path = has_non_ascii(path);
  m.known_extension = one_of(m.extension, kKnown);
  return m;
}

FileMetrics FileMetrics::from_path(std::string_view path) {
  static constexpr std::string_view kKnown[] = {"xlsx", "xlsm", "xlsb", "csv", "ods", "xls"};
  std::error_code ec;
  // The error_code overload reports failure without throwing. The size it then returns is not a
  // real one, so ec must be checked before size is used.
  uintmax_t size = std::filesystem::file_size(std::filesystem::path(std::string(path)), ec);
  FileMetrics m;
  m.extension = metrics_extension(path);
  m.size_mb = ec ? 0 : static_cast<uint64_t>(size) / 1048576;
  m.sheets = m.extension == "csv" ? 1 : 0;
  m.non_ascii_path = has_non_ascii(path);
  m.known_extension = one_of(m.extension, kKnown);
  return m;
}

// ---- The choice ----------------------------------------------------------------------------------------

std::unique_ptr<Engine> create_engine_auto(const FileMetrics& metrics, const JobOptionsPtr& options,
                                           const ReportHandle& report, const EngineMakers& makers) {
  // "csv" goes to the data file engine here; the Csv kind is reached only when create_engine is
  // given its name explicitly.
  static constexpr std::string_view kDataFile[] = {"csv", "json", "jsonl", "ndjson", "parquet"};
  static constexpr std::string_view kVt[] = {"vt", "1cvt", "1c_vt"};
  static constexpr std::string_view kWorkbook[] = {"xlsx", "xlsm", "xlsb", "xls", "ods"};
  const std::string& ext = metrics.extension;
  if (one_of(ext, kDataFile)) {
    report.info(fmt::format("[ENGINE_FACTORY] Auto-selected {} engine for '{}' format", kDataFileEngineDisplay, ext));
    return make_engine(EngineKind::DataFile, options, makers);
  }
  if (one_of(ext, kVt)) {
    report.info(fmt::format("[ENGINE_FACTORY] Auto-selected 1C value table engine for '{}' format", ext));
    return make_engine(EngineKind::Vt, options, makers);
  }
  if (one_of(ext, kWorkbook)) {
    report.info(fmt::format("[ENGINE_FACTORY] Auto-selected {} engine for '{}' format", kWorkbookEngineDisplay, ext));
  } else {
    report.warn(fmt::format("[ENGINE_FACTORY] Unknown format '{}', falling back to {}", ext, kWorkbookEngineDisplay));
  }
  // Recognised workbook extensions and unknown ones meet here and differ only in the log line; an
  // empty extension counts as unknown.
  return make_engine(EngineKind::Workbook, options, makers);
}

std::unique_ptr<Engine> create_engine(const EngineOptions& settings, const SharedBytes& data, std::string_view path,
                                      const JobOptionsPtr& options, const ReportHandle& report,
                                      const EngineMakers& makers) {
  // Only the size of the bytes is used, never their content, and null data counts as 0 bytes. The
  // size is merely logged: the choice below rests on the configured name and the extension.
  FileMetrics metrics = FileMetrics::from_path_and_size(path, data ? data->size() : 0);
  report.info(fmt::format("[ENGINE_FACTORY] File metrics: {} MB, extension={}, sheets={}", metrics.size_mb,
                          metrics.extension, metrics.sheets));
  if (!settings.engine) return create_engine_auto(metrics, options, report, makers);

  const std::string& name = *settings.engine;
  report.info(fmt::format("[ENGINE_FACTORY] User explicitly requested engine: {}", name));
  // Names are compared without lower-casing, so "VT" does not match here. An explicit name also
  // overrides the extension: "vt" for a file ending in .xlsx still gives the value table engine.
  if (name == "vt" || name == "1cvt" || name == "1c_vt") {
    report.info("[ENGINE_FACTORY] Using 1C value table engine (explicit)");
    return make_engine(EngineKind::Vt, options, makers);
  }
  if (name == kCsvEngineName) {
    report.info("[ENGINE_FACTORY] Using CSV engine (explicit)");
    return make_engine(EngineKind::Csv, options, makers);
  }
  if (name == kDataFileEngineName) {
    report.info(fmt::format("[ENGINE_FACTORY] Using {} engine (explicit)", kDataFileEngineDisplay));
    return make_engine(EngineKind::DataFile, options, makers);
  }
  if (name == kWorkbookEngineName) {
    report.info(fmt::format("[ENGINE_FACTORY] Using {} engine (explicit)", kWorkbookEngineDisplay));
    return make_engine(EngineKind::Workbook, options, makers);
  }
  if (name == kStreamingEngineName) {
    // This is the one explicit choice that is checked against the file. The extension is already
    // lower-cased, so "A.XLS" falls back too.
    if (metrics.extension == "xls") {
      report.warn(fmt::format("[ENGINE_FACTORY] {} doesn't support .xls, falling back to {}", kStreamingEngineDisplay,
                              kWorkbookEngineDisplay));
      return make_engine(EngineKind::Workbook, options, makers);
    }
    report.info(fmt::format("[ENGINE_FACTORY] Using {} engine (explicit)", kStreamingEngineDisplay));
    return make_engine(EngineKind::Streaming, options, makers);
  }
  report.warn(fmt::format("[ENGINE_FACTORY] Unknown engine '{}', auto-selecting", name));
  return create_engine_auto(metrics, options, report, makers);
}

std::unique_ptr<Engine> create_engine_for_path(const EngineOptions& settings, std::string_view path,
                                               const JobOptionsPtr& options, const ReportHandle& report,
                                               const EngineMakers& makers) {
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) {
    report.log_error(fmt::format("[ENGINE_FACTORY] Failed to read file for metrics: {}", bytes.error().message()));
    // The configured engine and the extension are both ignored on this path: an unreadable "a.vt"
    // with "vt" requested still gets the workbook engine.
    return make_engine(EngineKind::Workbook, options, makers);
  }
  // Moving the vector into the shared pointer avoids a second copy of the whole file in memory.
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes).value());
  return create_engine(settings, data, path, options, report, makers);
}

// No case folding or dot stripping is done, so "XLSX" does not match an entry "xlsx"; callers must
// pass the text in the form the engine lists.
bool engine_supports_extension(const Engine& engine, std::string_view text) {
  for (std::string_view f : engine.supported_formats()) {
    if (f == text) return true;
  }
  return false;
}

}  // namespace gw
