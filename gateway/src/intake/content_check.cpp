// Content checks of saved uploads.
#include "intake/content_check.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/text/strings.h"
#include "intake/decompress.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "intake/sniff.h"
#include "jobopts/text_util.h"
#include "metrics/metrics.h"

namespace gw::intake {

namespace {

// Decides whether a saved upload may go on, returning nullopt to accept it or a ConfigError to
// refuse it. The entry points settle the size limit and check that the path lies within the
// temporary root, then validate_file_at_path sniffs the first 512 bytes, refuses executables and
// scripts whatever the format, and applies the rule of the claimed format. Spreadsheet packages
// also have their ZIP directory checked by validate_xlsx_archive. That function returns a plain
// Status and counts nothing; its caller here wraps the failure in refuse, so one refusal adds one
// to the file_type counter.
std::optional<jobopts::ConfigError> refuse(jobopts::ConfigError e) {
  metrics::rejection_counter("file_type")++;
  return e;
}

}  // namespace

std::optional<jobopts::ConfigError> validate_uploaded_file_with_limit(const IntakeSettings& settings,
                                                                      const std::string& path,
                                                                      const std::string& format, int64_t limit_mb) {
  // A positive limit replaces the configured one; zero or a negative value falls back to
  // settings.max_uncompressed_mb. The limit matters only for the xlsx family and ods, as no other
  // format is unpacked here.
  if (limit_mb > 0) return validate_file_with_limit(settings, path, format, limit_mb);
  return validate_uploaded_file(settings, path, format);
}

std::optional<jobopts::ConfigError> validate_uploaded_file(const IntakeSettings& settings, const std::string& path,
                                                           const std::string& format) {
  return validate_file_with_limit(settings, path, format, settings.max_uncompressed_mb);
}

std::optional<jobopts::ConfigError> validate_file_with_limit(const IntakeSettings& settings, const std::string& path,
                                                             const std::string& format, int64_t limit_mb) {
  // Must come before the file is opened: validate_file_at_path does not check where the path
  // leads, so a caller using it directly has to vouch for the path.
  if (Status st = ensure_within_root(settings.temp_root, path); !st.ok())
    return refuse(jobopts::ConfigError::plain(st.error().message()));
  return validate_file_at_path(path, format, limit_mb, settings.max_zip_entries);
}

std::optional<jobopts::ConfigError> validate_file_at_path(const std::string& path, const std::string& format_in,
                                                          int64_t limit_mb, int64_t max_zip_entries) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(jobopts::ConfigError::plain("failed to open uploaded file"));
  char head[512];
  size_t n = 0;
  // A read may return fewer bytes than requested or be interrupted by a signal, so it repeats
  // until the buffer is full or the input ends. A shorter file leaves n below 512, and later tests
  // may look only at the first n bytes.
  while (n < sizeof head) {
    ssize_t r = ::read(fd, head + n, sizeof head - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  std::string_view data(head, n);
  std::string t = sniff_content_type(data);
  std::string tl = str::lower(t);
  for (const char* bad : {"application/x-dosexec", "application/x-executable", "application/x-msdownload",
                          "application/javascript", "text/javascript"}) {
    // Searches the lowercased type anywhere, so parameters after the type do not hide a match; the
    // message keeps the type as sniffed.
    if (tl.find(bad) != std::string::npos) return refuse(jobopts::ConfigError::plain("dangerous file type detected: " + t));
  }
  // Looks at the bytes themselves, because parquet and 1c_vt accept the generic
  // application/octet-stream further down. The literal is split because "\x7FELF" would read the E
  // as another hex digit of the escape.
  if (n >= 4 && (str::starts_with(data, "\x7F" "ELF") || str::starts_with(data, "MZ"))) {
    return refuse(jobopts::ConfigError::plain("executable file signature detected"));
  }
  std::string f = str::lower(format_in);
  if (f == "xlsx" || f == "xlsm" || f == "xlsb") {
    // Any ZIP is enough at this point; whether it really is a workbook is decided from its entries
    // by the archive check below.
    bool zipish = str::starts_with(t, "application/zip") ||
                  str::starts_with(t, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") ||
                  (n >= 2 && str::starts_with(data, "PK"));
    if (!zipish) return refuse(jobopts::ConfigError::unsupported(t, {"xlsx", "xlsm", "xlsb", "xls", "ods"}));
    if (Status st = validate_xlsx_archive(path, limit_mb, f, max_zip_entries); !st.ok()) {
      return refuse(jobopts::ConfigError::plain("invalid xlsx archive: " + st.error().message()));
    }
    return std::nullopt;
  }
  if (f == "xls") {
    // D0 CF 11 E0 opens the OLE compound file that holds binary workbooks, so the file passes even
    // when the sniffed type is something else.
    if (str::starts_with(t, "application/vnd.ms-excel") || str::starts_with(data, "\xD0\xCF\x11\xE0")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является xls — ожидается бинарный формат MS Excel (определён как " + t + ")"));
  }
  if (f == "ods") {
    if (!str::starts_with(t, "application/vnd.oasis.opendocument.spreadsheet") &&
        !str::starts_with(t, "application/x-vnd.oasis.opendocument.spreadsheet") && !str::starts_with(t, "application/zip")) {
      return refuse(jobopts::ConfigError::plain("файл не является ODS (определён как " + t + ")"));
    }
    // An ODS file is a ZIP package too: the same limits guard the core's reader.
    if (Status st = validate_xlsx_archive(path, limit_mb, f, max_zip_entries); !st.ok()) {
      return refuse(jobopts::ConfigError::plain("invalid ods archive: " + st.error().message()));
    }
    return std::nullopt;
  }
  if (f == "csv" || f == "jsonl" || f == "ndjson") {
    // A prefix match, so that a type with parameters such as "text/plain; charset=utf-8" passes
    // too.
    if (str::starts_with(t, "text/")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является текстовым CSV/JSONL (определён как " + t + ")"));
  }
  if (f == "json") {
    if (str::starts_with(t, "application/json") || str::starts_with(t, "text/plain")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является JSON (определён как " + t + ")"));
  }
  if (f == "parquet" || f == "ipc" || f == "arrow") {
    // A Parquet file starts with its magic whatever its first page holds (an uncompressed page of
    // plain text can sniff as text).
    if (f == "parquet" && str::starts_with(data, "PAR1")) return std::nullopt;
    // Binary data without a more specific type is accepted here, which leaves the real parsing to
    // find a damaged file.
    if (str::starts_with(t, "application/octet-stream") || str::starts_with(t, "application/parquet") ||
        str::starts_with(t, "application/vnd.apache.arrow")) {
      return std::nullopt;
    }
    return refuse(jobopts::ConfigError::plain("файл не является " + f + " (определён как " + t + ")"));
  }
  if (f == "1c_vt" || f == "vt" || f == "1cvt") {
    if (str::starts_with(t, "text/") || str::starts_with(t, "application/octet-stream")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является таблицей значений 1С (определён как " + t + ")"));
  }
  if (f == "zip") {
    if (n < 2 || str::starts_with(data, "PK")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является zip-архивом (определён как " + t + ")"));
  }
  if (f == "gz") {
    if (n < 2 || str::starts_with(data, "\x1F\x8B")) return std::nullopt;
    return refuse(jobopts::ConfigError::plain("файл не является gzip-архивом (определён как " + t + ")"));
  }
  // Reached only when the format is none of those handled above, an empty one included: the
  // sniffed type alone decides, and the refusal lists these types as the supported ones.
  static const std::vector<std::string> kAny = {"text/csv",
                                                "text/plain",
                                                "application/json",
                                                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                                "application/vnd.ms-excel",
                                                "application/vnd.oasis.opendocument.spreadsheet",
                                                "application/x-vnd.oasis.opendocument.spreadsheet"};
  for (const auto& a : kAny) {
    if (str::starts_with(t, a)) return std::nullopt;
  }
  return refuse(jobopts::ConfigError::unsupported(t, kAny));
}

Status validate_xlsx_archive(const std::string& path, int64_t limit_mb, const std::string& format,
                             int64_t max_zip_entries) {
  auto src = zip::FileInput::open(path);
  if (!src.ok()) return make_error("not a valid zip archive: " + src.error().message());
  auto archive = open_upload_archive(std::move(*src));
  if (!archive.ok()) return make_error("not a valid zip archive: " + archive.error().message());
  const auto* dir = &(*archive)->entries();
  int64_t max_entries = max_zip_entries;
  // Zero or a negative setting means the default of 1000 entries, not an unlimited number.
  if (max_entries <= 0) max_entries = 1000;
  if (static_cast<int64_t>(dir->size()) > max_entries) {
    return make_error("too many zip entries: " + std::to_string(dir->size()) + " (max " + std::to_string(max_entries) + ")");
  }
  // The same convention for the size: with no positive limit, 50 MB applies, a cap of 50 * 1048576
  // = 52428800 bytes. The cap bounds each entry and also the sum of all entries.
  int64_t s = limit_mb <= 0 ? 50 : limit_mb;
  uint64_t cap = static_cast<uint64_t>(s) * 1048576ull;
  uint64_t total = 0;
  bool ods = format == "ods";
  bool binary = format == "xlsb";
  bool types = false, workbook = false, sheet = false;
  // The loop uses only entry names and recorded sizes, so an oversized package is refused here
  // without unpacking its contents.
  for (const auto& e : *dir) {
    // Refuses absolute names and any name containing "..", even a harmless one such as "a..b.xml".
    if (e.name.find("..") != std::string::npos || (!e.name.empty() && e.name[0] == '/')) {
      return make_error("invalid zip entry path: " + e.name);
    }
    std::string lower = str::lower(e.name);
    if (str::ends_with(lower, ".zip") || str::ends_with(lower, ".gz")) return make_error("nested archives are not allowed: " + e.name);
    // Testing each entry before adding it also keeps the sum from wrapping: total and the new size
    // are both at most cap at that point.
    if (e.uncompressed_size > cap) {
      return make_error("zip entry " + e.name + " uncompressed size " + std::to_string(e.uncompressed_size) +
                        " exceeds limit " + std::to_string(s) + " MB");
    }
    total += e.uncompressed_size;
    // Catches many moderate entries: under a 50 MB limit, two of 30 MB pass the test above one by
    // one, and the second brings the total to 60 MB.
    if (total > cap) return make_error("total uncompressed size exceeds limit " + std::to_string(s) + " MB");
    if (ods) {
      // An ods package needs just this one part, so it sets all three flags and the final test can
      // serve both families.
      if (lower == "content.xml") types = workbook = sheet = true;
      continue;
    }
    if (lower == "[content_types].xml") types = true;
    // An xlsb package keeps its workbook and sheets as .bin parts, while xlsx and xlsm use .xml;
    // names are compared in lower case.
    if (lower == (binary ? "xl/workbook.bin" : "xl/workbook.xml")) workbook = true;
    // One matching worksheet is enough, for example xl/worksheets/sheet1.xml; a package whose
    // sheets have other names is refused as incomplete.
    if (str::starts_with(lower, "xl/worksheets/sheet") && str::ends_with(lower, binary ? ".bin" : ".xml")) sheet = true;
  }
  // Tested after the loop because the parts may come in any order within the directory.
  if (!(types && workbook && sheet)) return make_error(ods ? "missing required ods parts" : "missing required xlsx parts");
  return {};
}

}  // namespace gw::intake
