// What a conversion request brings in, put on disk: the job-options text (header, form fields),
// the client's file name carried into it, the request's work directory under the temporary root
// with every path confined to that root, and the upload (a multipart part or the raw body)
// streamed into the work directory. A RequestIntake belongs to one request and removes its spool
// files when it goes away.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "http/types.h"
#include "intake/multipart.h"

namespace gw::intake {

Status ensure_within_root(const std::string& root, const std::string& path);
bool is_valid_request_id(std::string_view id);
// The temporary root joined with the request id (or a fresh UUID when the id is unusable).
Result<std::string> safe_work_dir(const std::string& temp_root, const std::string& request_id);
bool is_allowed_demo_format(std::string_view ext);
int64_t file_size_bytes_of(const std::string& path);
std::string with_input_file_name(const std::string& options, const std::string& file_name);

class RequestIntake {
 public:
  // `tag` names this request's spool files in the temporary root `temp_root`.
  RequestIntake(http::Request& req, std::string tag, std::string temp_root);
  ~RequestIntake();
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  bool is_multipart() const;
  // Reads the whole multipart body through a bound of `bound_bytes`, spooling the file parts of
  // `file` and `upload` when `keep_files`; the failure's text is the reader's ("...request body
  // too large") or the parser's.
  Status read_multipart(uint64_t bound_bytes, bool keep_files = true);
  // The file part of `file`, else of `upload`; nullptr without one.
  const SpooledFile* uploaded_file() const;
  // The first value of a form field: URL-encoded body, then URL query, then multipart fields.
  std::string form_value(const std::string& name);
  // getJobOptions: header x-job-options, else form x-job-options, else form config.
  std::string job_options();

  Status save_uploaded_file_to_disk(const std::string& path);
  Status save_body_to_disk(const std::string& path);

 private:
  Status spool_url_encoded_body();
  http::Request& req_;
  const std::string temp_root_;
  std::string tag_;
  std::unique_ptr<MultipartForm> form_;
  // A URL-encoded body read for its form fields stays on disk as the raw upload.
  std::string body_spool_;
  bool body_spooled_ = false;
  Status spool_status_;
  std::map<std::string, std::string> body_values_;
};

}  // namespace gw::intake
