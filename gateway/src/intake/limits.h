// Request-size limits and their refusals: the per-request file-size limit with its source, the
// structured and plain 413 bodies, draining a refused body, Retry-After, the recogniser of limit
// refusals in the core's error texts, the size parser and the root of the work directories.
#pragma once

#include <cstdint>
#include <string>

#include "config/settings.h"
#include "http/types.h"

namespace gw::intake {

// What the intake reads of the gateway's settings, taken once by its callers' dependencies.
struct IntakeSettings {
  std::string temp_root;             // temp_dir_root(app.temp_dir): work directories and spool files
  int64_t ceiling_mb = 0;            // configured_ceiling_mb: the upload limit of the installation
  int64_t max_zip_entries = 1000;    // app.max_zip_entries, 1000 when below 1
  int64_t max_uncompressed_mb = 50;  // app.max_uncompressed_size_mb, 50 when below 1
  bool cleanup_enabled = true;       // app.cleanup_enabled: a failed conversion's directory is removed

  static IntakeSettings from(const config::Settings& s);
};

struct SizeLimit {
  int64_t mb;
  std::string source;  // "user" or "config"
};

int64_t parse_size_mb(std::string_view text);
// The configured ceiling: app.max_file_size_mb when above 0, else parse_size_mb(app.max_body_size).
int64_t configured_ceiling_mb(const config::Settings::Limits& limits);
// The caller's own limit when it is below `ceiling_mb` (source "user"), else the ceiling ("config").
SizeLimit get_max_file_size_limit(const http::Request& req, int64_t ceiling_mb);
std::string file_size_limit_reason_for_source(int64_t size_bytes, int64_t limit_mb, const std::string& source);
http::Response file_size_limit_error_for_source(int64_t size_bytes, int64_t limit_mb, const std::string& source);
// Reads and discards at most 64 MiB of what is left of the body (not when the client still waits
// for "100 Continue": it has sent nothing then).
void drain_body_before_reject(http::Request& req);
void set_retry_after(http::Request& req, int64_t seconds);
bool is_quota_rejection(std::string_view text);
// The temporary root for a configured app.temp_dir: the value when set, else the system's
// temporary directory ("/tmp" when even that is unknown).
std::string temp_dir_root(const std::string& configured);

// The global body limit in MB for a base (app.free_max_file_size_mb, 6 when below 1) and ceiling.
int64_t effective_body_limit_mb(int64_t base_mb, int64_t ceiling_mb);
// body_limit_middleware: refuses bodies over the effective limit with 413.
http::Middleware body_limit_middleware(int64_t base_mb, int64_t ceiling_mb);

}  // namespace gw::intake
