// Request-size limits and their refusals: the per-request file-size limit with its source, the
// structured and plain 413 bodies, draining a refused body, Retry-After, the recogniser of limit
// refusals in the core's error texts, the size parser and the root of the work directories.
#pragma once

#include <cstdint>
#include <string>

#include "http/types.h"

namespace gw::intake {

struct SizeLimit {
  int64_t mb;
  std::string source;  // "user" or "config"
};

int64_t parseSizeMB(std::string_view text);
// The configured ceiling: app.max_file_size_mb when above 0, else parseSizeMB(app.max_body_size).
int64_t configuredCeilingMB();
SizeLimit getMaxFileSizeLimit(const http::Request& req);
std::string fileSizeLimitReasonForSource(int64_t size_bytes, int64_t limit_mb, const std::string& source);
http::Response fileSizeLimitErrorForSource(int64_t size_bytes, int64_t limit_mb, const std::string& source);
// Reads and discards at most 64 MiB of what is left of the body (not when the client still waits
// for "100 Continue": it has sent nothing then).
void drainBodyBeforeReject(http::Request& req);
void setRetryAfter(http::Request& req, int64_t seconds);
bool isQuotaRejection(std::string_view text);
std::string tempDirRoot();

// The global body limit in MB for a base (app.free_max_file_size_mb, 6 when below 1) and ceiling.
int64_t effectiveBodyLimitMB(int64_t base_mb, int64_t ceiling_mb);
// bodyLimitMiddleware: refuses bodies over the effective limit with 413.
http::Middleware bodyLimitMiddleware(int64_t base_mb);

}  // namespace gw::intake
