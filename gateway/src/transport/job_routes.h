// Following an asynchronous job over HTTP: its status and, once it completed, its result archive
// (result.zip, as the synchronous answer sends it). A job is found by its id; when authentication
// is on, only by its submitter (the same user, or the same API token), and anybody else is told it
// does not exist. These paths are not part of the published API description.
#pragma once

#include <memory>
#include <string>

#include "http/types.h"

namespace gw::auth {
class UserStore;
}

namespace gw::transport {

inline constexpr const char* kStatusPath = "/api/v1/status/";
inline constexpr const char* kDownloadPath = "/api/v1/download/";

// The members of the 202 answer to an accepted asynchronous job.
std::string check_url(const std::string& job_id);
std::string download_url(const std::string& job_id);

// What the job routes work with: the user store (null when accounts are off or the database is
// missing), auth.enabled (only then is a job shown to its submitter alone) and the temporary root.
struct JobRouteDeps {
  std::shared_ptr<auth::UserStore> users;
  bool auth_enabled = false;
  std::string temp_root;  // the temporary root: only an archive below it is given out
};

// GET /api/v1/status/{job_id}: 200 {job_id, status, error | download_url}; 404 {"error"} for an
// unknown job or one that is not the caller's.
http::Response handle_job_status(const JobRouteDeps& deps, http::Request& req);
// GET /api/v1/download/{job_id}: 200 the archive; 404 as above, or when the archive is gone
// (expired); 409 {"error", "status"} for a job that has no archive to give (still queued or
// processing, or failed).
http::Response handle_job_download(const JobRouteDeps& deps, http::Request& req);

}  // namespace gw::transport
