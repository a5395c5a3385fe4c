/*
 * Answers the status and download requests for jobs recorded in async_jobs. Both handlers cut the
 * id out of the path, let find_job() load the row and check the caller, and pass on its ready
 * answer when there is one. They only read the row; the dispatch code writes it. The URL builders
 * use the same prefixes that the handlers strip.
 */
#include "transport/job_routes.h"

#include <filesystem>
#include <variant>

#include "auth/users.h"
#include "db/db.h"
#include "intake/limits.h"
#include "requestlog/request_log.h"
#include "util/log.h"

namespace gw::transport {
namespace {

namespace fs = std::filesystem;

struct JobRow {
  std::string status, output_path, error;
};

// The id after `prefix`; empty when the path holds anything else.
std::string job_id_of(const http::Request& req, const char* prefix) {
  // The path must already start with prefix; only its length is used here. An id such as abc/def
  // or one over 128 characters becomes empty, which find_job() answers with 404 before touching
  // the database.
  std::string id = req.path.substr(std::string(prefix).size());
  if (id.empty() || id.size() > 128 || id.find('/') != std::string::npos) return "";
  return id;
}

// The caller's job, or the answer that ends the request.
std::variant<JobRow, http::Response> find_job(const JobRouteDeps& deps, const http::Request& req,
                                              const std::string& id) {
  auto not_found = [&] { return http::Response::error(404, "job not found: " + id); };
  if (id.empty()) return http::Response::error(404, "job not found");
  auto pool = db::shared_pool();
  if (!pool) return http::Response::error(503, "job records are unavailable: no database");
  // COALESCE turns NULL into an empty string or 0, the values that the owner test below treats as
  // no owner. The get_ calls use the column positions of this list.
  auto row = pool->query_row(
      "SELECT status, COALESCE(output_path, ''), COALESCE(error_message, ''), COALESCE(user_id, 0), "
      "COALESCE(api_token, '') FROM async_jobs WHERE job_id = ?",
      {id});
  if (!row.ok()) {
    if (db::is_no_rows(row.error())) return not_found();
    log::printf("[jobs] status of {}: {}", id, row.error().message());
    return http::Response::error(500, "job record could not be read");
  }
  if (deps.auth_enabled) {
    // Only the submitter sees the job: the same user, or the same token.
    const int64_t owner = row->get_int(3);
    const std::string owner_token = row->get_string(4);
    const int64_t caller = auth::resolve_user_id(deps.users.get(), req);
    const std::string caller_token = requestlog::token_digest(requestlog::presented_token(req));
    // User 0 and an empty token never match, so with authentication on a row that has neither is
    // hidden from everyone. The answer equals the one for an unknown id and does not reveal that
    // the job exists.
    const bool same_user = owner > 0 && caller == owner;
    const bool same_token = !owner_token.empty() && caller_token == owner_token;
    if (!same_user && !same_token) return not_found();
  }
  return JobRow{row->get_string(0), row->get_string(1), row->get_string(2)};
}

}  // namespace

std::string check_url(const std::string& job_id) { return kStatusPath + job_id; }
std::string download_url(const std::string& job_id) { return kDownloadPath + job_id; }

http::Response handle_job_status(const JobRouteDeps& deps, http::Request& req) {
  const std::string id = job_id_of(req, kStatusPath);
  auto found = find_job(deps, req, id);
  if (auto* answer = std::get_if<http::Response>(&found)) return std::move(*answer);
  const JobRow& job = std::get<JobRow>(found);
  nlohmann::json out{{"job_id", id}, {"status", job.status}};
  // Queued jobs get the link as well; until completion it answers 409.
  if (job.status == "failed") out["error"] = job.error;
  else out["download_url"] = download_url(id);
  return http::Response::json(200, out);
}

http::Response handle_job_download(const JobRouteDeps& deps, http::Request& req) {
  const std::string id = job_id_of(req, kDownloadPath);
  auto found = find_job(deps, req, id);
  if (auto* answer = std::get_if<http::Response>(&found)) return std::move(*answer);
  const JobRow& job = std::get<JobRow>(found);
  if (job.status != "completed") {
    std::string why = job.status == "failed" ? "job failed, there is no result: " + job.error
                                             : "job is not finished yet";
    return http::Response::json(409, nlohmann::json{{"error", why}, {"status", job.status}});
  }
  // Only an archive inside the temporary root is given out.
  std::error_code ec;
  // Links and .. are resolved first, so the comparison sees real locations. With root /tmp/gw,
  // /tmp/gw/r1/result.zip gives r1/result.zip and passes, while /etc/x gives ../../etc/x and is
  // refused. A completed synchronous job has no output path and gets 404 here.
  fs::path file = fs::weakly_canonical(job.output_path, ec);
  fs::path root = fs::weakly_canonical(deps.temp_root, ec);
  auto rel = file.lexically_relative(root);
  if (job.output_path.empty() || rel.empty() || rel.native().rfind("..", 0) == 0 || !fs::is_regular_file(file, ec))
    return http::Response::error(404, "result of job " + id + " is no longer available");
  http::Response res;
  res.status = 200;
  res.file_path = file.string();
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"result.zip\"");
  return res;
}

}  // namespace gw::transport
