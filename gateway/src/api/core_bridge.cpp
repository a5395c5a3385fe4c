// Convert and the run-report readers.
#include "api/core_bridge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/text/utf8.h"
#include "api/text_util.h"
#include "app/limits.h"
#include "gridwell_core.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::api {

namespace {

// Runs a conversion through the core's C interface and reads the JSON report it returns. Convert
// hands over C copies of its arguments and gives back a std::string; failures on this side use the
// same status and msg shape, so coreReportError reads them like the core's own. A caller combines
// coreReportError with outputHasData, because an error report may still come with usable files.
// writeCoreError then turns the error text into the HTTP answer.
std::string fixedAnswer(const char* msg) { return std::string(R"({"status":"error","msg":")") + msg + "\"}"; }

// Resident memory of the process in bytes (the heap figure of the log lines).
int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  // The file counts pages, the second number being the resident ones; 0 stands for a figure that
  // could not be read.
  if (!(f >> pages >> resident)) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

char* cCopy(const std::string& s) {
  // A NUL inside the text ends the argument for the core, as it would for any C string.
  size_t n = std::strlen(s.c_str());
  // Null when malloc fails; the caller owns the copy and must release it with std::free.
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s.c_str(), n + 1);
  return p;
}

}  // namespace

std::string Convert(const std::string& config_json, const std::string& input_path, const std::string& output_dir) {
  log::printf("[FFI] Convert called | config_len={} | input={} | output={}", config_json.size(), input_path, output_dir);
  int64_t before = residentBytes();
  // These checks come before the copies are made, so their early returns have nothing to free.
  if (!is_valid_utf8(config_json)) return fixedAnswer("config contains invalid UTF-8");
  if (!is_valid_utf8(input_path)) return fixedAnswer("input path contains invalid UTF-8");
  if (!is_valid_utf8(output_dir)) return fixedAnswer("output path contains invalid UTF-8");
  char* c_cfg = cCopy(config_json);
  char* c_in = cCopy(input_path);
  char* c_out = cCopy(output_dir);
  auto release = [&] {
    std::free(c_out);
    std::free(c_in);
    std::free(c_cfg);
  };
  // One failed copy is enough to give up; free accepts null, so release also works when only some
  // were made.
  if (!c_cfg || !c_in || !c_out) {
    release();
    return fixedAnswer("out of memory");
  }
  char* result = run_conversion(c_cfg, c_in, c_out);
  if (!result) {
    log::line("[FFI] ⚠️ Rust returned nil pointer");
    release();
    return fixedAnswer("rust returned nil pointer");
  }
  // Copy first: the pointer is dead after free_rust_string, and memory allocated by the core must
  // go back to it, not to std::free.
  std::string copy(result);
  log::printf("[FFI] 🗑️ Calling free_rust_string for ptr={}", static_cast<const void*>(result));
  free_rust_string(result);
  int64_t delta = residentBytes() - before;
  log::printf("[FFI] Convert completed | result_len={} | Alloc_delta={} MB", copy.size(), delta > 0 ? delta / 1048576 : 0);
  release();
  return copy;
}

// Empty means no error was recognised, which covers blank, unparsable and wrongly typed reports.
// For status "error" the text is msg, else the first non-blank error entry of global_logs, else a
// fixed phrase.
std::string coreReportError(const std::string& report) {
  if (str::is_blank(report)) return {};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(report);
  } catch (...) {
    return {};
  }
  if (!j.is_object()) return {};
  std::string status, msg;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("status", status) || !text("msg", msg)) return {};
  auto logs = j.find("global_logs");
  if (logs != j.end() && !logs->is_null() && !logs->is_array()) return {};
  if (str::lower(status) != "error") return {};
  if (!str::is_blank(msg)) return str::trimmed(msg);
  if (logs != j.end() && logs->is_array()) {
    for (const auto& e : *logs) {
      // A single malformed entry disqualifies the whole report, so all entries are checked before
      // one is chosen.
      if (!e.is_object()) return {};
      auto lv = e.find("level");
      auto m = e.find("msg");
      if ((lv != e.end() && !lv->is_string() && !lv->is_null()) || (m != e.end() && !m->is_string() && !m->is_null())) {
        return {};
      }
    }
    for (const auto& e : *logs) {
      std::string level = e.value("level", std::string());
      std::string text_msg = e.contains("msg") && e["msg"].is_string() ? e["msg"].get<std::string>() : std::string();
      if (str::lower(level) == "error" && !str::is_blank(text_msg)) return text_msg;
    }
  }
  return "conversion failed";
}

unsigned coreErrorStatus(const std::string& error_text) { return app::isQuotaRejection(error_text) ? 413 : 400; }

http::Response writeCoreError(const std::string& error_text) {
  return http::Response::error(coreErrorStatus(error_text), error_text);
}

bool isStagingName(std::string_view base_name) { return !base_name.empty() && base_name[0] == '.'; }

namespace {
bool walkHasData(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither entered nor counted as data.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (walkHasData(p)) return true;
      continue;
    }
    // Only non-empty regular files count; dot names and metadata.json do not. The dot rule applies
    // to files, so a directory with such a name is still searched.
    if (!S_ISREG(st.st_mode) || isStagingName(n) || n == "metadata.json") continue;
    if (st.st_size > 0) return true;
  }
  return false;
}
}  // namespace

bool outputHasData(const std::string& dir) { return walkHasData(dir); }

}  // namespace gw::api
