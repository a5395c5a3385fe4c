// Work directories, form values and saving uploads.
#include "intake/intake.h"
#include "jobopts/client_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <zlib.h>

#include "base/path/confine.h"
#include "base/text/json_text.h"
#include "base/text/strings.h"
#include "intake/decompress.h"
#include "intake/limits.h"
#include "jobopts/base64.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "util/crypto.h"

namespace gw::intake {

namespace fs = std::filesystem;

// Turns one request into files below the temporary root and finds the job options it carries.
// RequestIntake spools a multipart body in read_multipart and a URL-encoded one when form_value
// first needs it; the save methods then move the spooled data to its final path. Spooling consumes
// the request body, so later calls depend on the state kept in the object, and
// save_uploaded_file_to_disk finds a file only after read_multipart has succeeded. The free
// functions check ids and paths and write the upload's name into the options in the client's own
// encoding.
Status ensure_within_root(const std::string& root, const std::string& path) {
  auto confined = paths::confine_path(root, path);
  if (!confined.ok()) return confined.error();
  return {};
}

// Accepts 1 to 128 ASCII letters, digits, '-', '_' and '.', but no two dots in a row: "job-1.2"
// passes, "a..b" and "a/b" do not.
bool is_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// An unusable id is not refused but replaced by a random UUID, so the directory's name can differ
// from the request id. The path is only computed and checked here; the directory is not created.
Result<std::string> safe_work_dir(const std::string& temp_root, const std::string& request_id) {
  std::string name = request_id;
  if (!is_valid_request_id(name)) {
    auto u = crypto::uuid_v4();
    if (!u) return make_error("random source failed");
    name = *u;
  }
  const std::string& root = temp_root;
  std::string dir = (fs::path(root) / name).string();
  GW_RETURN_IF_ERROR(ensure_within_root(root, dir));
  return dir;
}

bool is_allowed_demo_format(std::string_view ext) {
  // One leading dot is optional and case is ignored, so ".CSV" is looked up as "csv".
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  std::string l = str::lower(ext);
  for (const auto& f : jobopts::read_formats()) {
    if (f == l) return true;
  }
  return false;
}

// Returns 0 when stat fails, so callers cannot tell a missing file from an empty one.
int64_t file_size_bytes_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// The options object with `input.file_name` set, or nothing when the client named a file itself
// or the text is not an object.
std::optional<std::string> named_options(const std::string& json_text, const std::string& name) {
  auto parsed = jobopts::parse_client_json(json_text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  nlohmann::json& obj = *parsed;
  // An "input" that is missing or no object is replaced by a new object. A file_name that is blank
  // or not a string counts as absent: {"input":{"file_name":" "}} with the name "a.csv" becomes
  // {"input":{"file_name":"a.csv"}}.
  nlohmann::json input = nlohmann::json::object();
  if (auto it = obj.find("input"); it != obj.end() && it->is_object()) input = *it;
  if (auto fn = input.find("file_name"); fn != input.end() && fn->is_string() && !str::is_blank(fn->get<std::string>())) {
    return std::nullopt;
  }
  input["file_name"] = name;
  obj["input"] = std::move(input);
  // Integers are written as they came: read as floats they would lose digits or wrap.
  return compact_json(obj, service_json_style());
}

std::optional<std::string> zlib_deflate(const std::string& text) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
  // sets size to the real length, to which the string is cut.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

// The name reaches the options in whichever form the client sent them (plain, URL-encoded,
// "base64:" or "base64+zlib:"), and the text keeps that form, so what is stored and measured
// against the size limits is still the client's kind of text.
std::string with_input_file_name(const std::string& options, const std::string& file_name) {
  std::string name = str::trimmed(file_name);
  if (name.empty() || str::is_blank(options)) return options;
  constexpr std::string_view kZ = "base64+zlib:", kB = "base64:";
  const bool zlib = options.rfind(kZ, 0) == 0;
  const bool b64 = !zlib && options.rfind(kB, 0) == 0;
  std::string text = options;
  if (zlib || b64) {
    auto decoded = jobopts::decompress_job_options(options);
    if (!decoded.ok()) return options;  // the validator refuses it with the decoder's words
    text = std::move(*decoded);
  }
  std::optional<std::string> named;
  // Plain JSON is tried first, because unescaping it would change any '%' or '+' inside its
  // strings. Text such as %7B%7D does not parse as it stands, so it is unescaped to {}, given the
  // name and escaped again.
  if (jobopts::parse_client_json(text).ok()) {
    named = named_options(text, name);
  } else if (auto unescaped = jobopts::query_unescape(text)) {
    named = named_options(*unescaped, name);
    if (named) named = jobopts::query_escape(*named);
  }
  // Also reached when the client named a file itself; the options then go back unchanged, byte for
  // byte.
  if (!named) return options;
  if (b64) return std::string(kB) + jobopts::base64_encode(*named);
  if (zlib) {
    auto z = zlib_deflate(*named);
    return z ? std::string(kZ) + jobopts::base64_encode(*z) : options;
  }
  return *named;
}

namespace {

// Streams a body into a new file (mode 0666 before the file-creation mask).
Status copy_body_to(http::BodyReader& body, const std::string& path) {
  // An existing file is truncated. After a failure the partly written file stays, and removing it
  // is up to the caller.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return make_error("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  Status st;
  while (true) {
    auto r = body.read(buf.get(), 256 * 1024);
    if (!r.ok()) {
      st = r.error();
      break;
    }
    if (*r == 0) break;
    st = write_all(fd, buf.get(), *r);
    if (!st.ok()) break;
  }
  // A failed close is reported too, since a write error may show only there, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && st.ok()) st = make_error(std::strerror(errno));
  return st;
}

// Moves a spooled file into place (both lie in the temporary root), copying when the rename fails.
Status move_into(const std::string& from, const std::string& to) {
  // If the copy fails as well, the source is left in place and its owner can still remove it.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  ::unlink(from.c_str());
  return {};
}

}  // namespace

// Only a reference to the request is kept, so the request must outlive this object.
RequestIntake::RequestIntake(http::Request& req, std::string tag, std::string temp_root)
    : req_(req), temp_root_(std::move(temp_root)), tag_(std::move(tag)) {}

RequestIntake::~RequestIntake() {
  // The path is non-empty only while the spool file still belongs to this object;
  // save_body_to_disk clears it after moving the file.
  if (!body_spool_.empty()) ::unlink(body_spool_.c_str());
}

bool RequestIntake::is_multipart() const { return req_.header("Content-Type").rfind("multipart/form-data", 0) == 0; }

Status RequestIntake::read_multipart(uint64_t bound_bytes, bool keep_files) {
  http::LimitedBodyReader bounded(req_.body, bound_bytes);
  std::error_code ec;
  fs::create_directories(temp_root_, ec);  // spool files live in the temporary root
  std::string prefix = (fs::path(temp_root_) / (".upload-" + tag_ + "-")).string();
  auto form =
      read_multipart_form(bounded, req_.header("Content-Type"),
                          keep_files ? std::vector<std::string>{"file", "upload"} : std::vector<std::string>{}, prefix);
  if (!form.ok()) return form.error();
  // Set only on success. After a failed read form_ is left as it was, so with no earlier form
  // uploaded_file returns null.
  form_ = std::move(*form);
  return {};
}

// A part named "file" wins over "upload". The pointer leads into form_, so it is valid only as
// long as that form is kept.
const SpooledFile* RequestIntake::uploaded_file() const {
  if (!form_) return nullptr;
  if (const SpooledFile* f = form_->file("file")) return f;
  return form_->file("upload");
}

Status RequestIntake::spool_url_encoded_body() {
  if (body_spooled_) return {};
  // Set before the work starts, because the body can be read only once. Later calls return success
  // at once even if the first one failed; a failed copy is remembered in spool_status_, which
  // save_body_to_disk reports.
  body_spooled_ = true;
  std::error_code ec;
  fs::create_directories(temp_root_, ec);
  std::string path = (fs::path(temp_root_) / (".body-" + tag_)).string();
  // Recorded before copying, so the destructor also removes a partly written file.
  body_spool_ = path;
  spool_status_ = copy_body_to(*req_.body, path);
  GW_RETURN_IF_ERROR(spool_status_);
  // Scan the pairs; only the option fields are kept, each bounded.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  constexpr size_t kMaxKeep = 4u << 20;
  std::string key, val;
  bool in_val = false;
  auto finish = [&] {
    auto k = jobopts::query_unescape(key);
    // The first occurrence that decodes wins. Other fields are dropped, which keeps a large upload
    // in the same body out of memory.
    if (k && (*k == "x-job-options" || *k == "config") && !body_values_.count(*k)) {
      auto v = jobopts::query_unescape(val);
      if (v) body_values_[*k] = *v;
    }
    key.clear();
    val.clear();
    in_val = false;
  };
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // key, val and in_val live outside the read loop, so a pair split between two 64 KiB reads is
    // joined correctly. Only the first '=' separates: "config=a=b" gives the value "a=b".
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '&') {
        finish();
      } else if (c == '=' && !in_val) {
        in_val = true;
      } else if (in_val) {
        if (val.size() < kMaxKeep) val += c;
      } else if (key.size() < 256) {
        key += c;
      }
    }
  }
  // The last pair has no '&' after it and would be lost without this call.
  finish();
  ::close(fd);
  // The original reader is used up. Its content now lies in body_spool_, from where
  // save_body_to_disk takes it.
  req_.body = std::make_shared<http::StringBodyReader>("");
  return {};
}

// Looks in the URL-encoded body, then the query string, then the multipart values, and returns the
// first match. An empty result can mean either a missing field or an empty one. In a URL-encoded
// body only the two fields kept by the spooling step can be found.
std::string RequestIntake::form_value(const std::string& name) {
  std::string ct = str::lower(req_.header("Content-Type"));
  if (ct.rfind("application/x-www-form-urlencoded", 0) == 0) {
    if (spool_url_encoded_body().ok()) {
      if (auto it = body_values_.find(name); it != body_values_.end()) return it->second;
    }
  }
  for (const auto& part : [&] {
         std::vector<std::string> parts;
         size_t start = 0;
         const std::string& q = req_.raw_query;
         // The comparison includes q.size(), so "a=1&" yields "a=1" and an empty part; empty parts
         // do no harm, as their key is empty. A part without '=' is a key with an empty value.
         while (start <= q.size()) {
           size_t amp = q.find('&', start);
           parts.push_back(q.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
           if (amp == std::string::npos) break;
           start = amp + 1;
         }
         return parts;
       }()) {
    size_t eq = part.find('=');
    auto k = jobopts::query_unescape(part.substr(0, eq));
    if (k && *k == name) {
      auto v = jobopts::query_unescape(eq == std::string::npos ? "" : part.substr(eq + 1));
      if (v) return *v;
    }
  }
  if (form_) {
    if (auto it = form_->values.find(name); it != form_->values.end() && !it->second.empty()) return it->second.front();
  }
  return {};
}

// The header is asked first, so a request that has it does not get its body spooled here. An empty
// value counts as absent and passes the search on to the next place.
std::string RequestIntake::job_options() {
  std::string v = req_.header("x-job-options");
  if (!v.empty()) return v;
  v = form_value("x-job-options");
  if (!v.empty()) return v;
  return form_value("config");
}

Status RequestIntake::save_uploaded_file_to_disk(const std::string& path) {
  GW_RETURN_IF_ERROR(ensure_within_root(temp_root_, path));
  SpooledFile* f = form_ ? form_->file("file") : nullptr;
  if (!f && form_) f = form_->file("upload");
  if (!f || f->path.empty()) return make_error("no uploaded file");
  GW_RETURN_IF_ERROR(move_into(f->path, path));
  // Cleared only after the move has succeeded: a failed call can be repeated, while a second call
  // after success reports "no uploaded file".
  f->path.clear();
  return {};
}

Status RequestIntake::save_body_to_disk(const std::string& path) {
  GW_RETURN_IF_ERROR(ensure_within_root(temp_root_, path));
  if (body_spooled_) {
    GW_RETURN_IF_ERROR(spool_status_);
    GW_RETURN_IF_ERROR(move_into(body_spool_, path));
    body_spool_.clear();
    return {};
  }
  // The server's spool file becomes the input when it can: no second pass over the upload.
  if (req_.body->link_to(path, UINT64_MAX)) return {};
  return copy_body_to(*req_.body, path);
}

}  // namespace gw::intake
