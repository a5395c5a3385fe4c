/*
 * Keeps files that agents send in Base64 pieces and picks the bytes a tool works on.
 * FileStore::start opens an upload under a random id, add_part extends it and get joins the parts
 * once it is complete; each of the three drops expired uploads first, under mu_. The upload map,
 * the owners' shares and the byte total describe the same uploads, so a change to one must be
 * matched in the others. mcp_file_source turns a tool's arguments into bytes and a name, and the
 * two functions after it adjust error texts and job configurations for the tool handlers.
 */
#include "mcp/file_store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/path/confine.h"
#include "base/text/strings.h"
#include "config/settings.h"
#include "jobopts/base64.h"
#include "jobopts/client_json.h"
#include "jobopts/text_util.h"
#include "util/crypto.h"
#include "util/read_fd.h"

namespace gw::mcp {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int64_t kMB = 1048576;

// Bounds one upload without a byte limit of its own: 65536 Base64 characters decode to at most
// 49152 bytes, so 512 parts hold at most 25165824 bytes, which is 24 MB.
Status check_part_range(int64_t part) {
  if (part < 1) return make_error(fmt::format("part должен быть >= 1 (получено {})", part));
  if (part > kMaxParts) return make_error(fmt::format("part {} превышает лимит {} чанков", part, kMaxParts));
  return {};
}

// An expired id reads the same as one never issued, because cleanup_locked has erased its entry
// before the lookup.
std::string unknown_id(const std::string& id) {
  return "неизвестный file_id " + str::quoted(id) + " (загрузите файл через file_upload)";
}

// A missing key, a value of another type and arguments that are not an object all give an empty
// string, so mcp_file_source takes them as not supplied.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string size_error(int64_t limit_mb) { return fmt::format("размер файла превышает лимит {} MB", limit_mb); }

// Reads a regular file of at most limit_mb MB through an already resolved path.
Result<std::string> read_confined_file(const std::string& real, int64_t limit_mb) {
  // The path comes resolved from confine_path; should its last component have become a link since
  // then, O_NOFOLLOW makes the open fail.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error("file not found: " + os_error_text(errno));
  struct stat st {};
  // Type and size are checked again on the descriptor, because the path may by now name another
  // file than the one read_file_path looked at.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("file_path должен указывать на обычный файл");
  }
  if (st.st_size > limit_mb * kMB) {
    ::close(fd);
    return make_error(size_error(limit_mb));
  }
  std::string out;
  const int e = util::read_fd_whole(fd, static_cast<size_t>(st.st_size), out);
  ::close(fd);
  if (e != 0) return make_error("read " + real + ": " + os_error_text(e));
  return out;
}

// Requires both paths normalized and without a trailing slash. The character after the prefix must
// be a slash: with root "/data", "/data/a.csv" passes, but "/database/a.csv" does not, since its
// sixth character is 'b'. Root "/" needs its own case because the slash is already part of the
// prefix.
bool within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

Result<std::pair<std::string, std::string>> read_file_path(const std::string& path, int64_t limit_mb,
                                                           const config::Settings::Agent& agent) {
  if (!agent.mcp_allow_file_paths) return make_error("file_path отключён (включите mcp.allow_file_paths=true)");
  if (path.empty() || path[0] != '/') return make_error("file_path должен быть абсолютным");
  // Server paths are read only inside an allowed directory: without one nothing is readable.
  std::string root_text = str::trimmed(agent.mcp_file_paths_root);
  if (root_text.empty()) return make_error("file_path отключён: не задан mcp.file_paths_root");
  std::error_code ec;
  fs::path abs_root = fs::absolute(root_text, ec);
  std::string root = ec ? root_text : abs_root.lexically_normal().string();
  // Normalizing "/data/" keeps the last slash, and within would then look for a second one behind
  // it. The root "/" itself must stay whole.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  // Normalizing resolves ".." in the text, so with root "/data" the path "/data/../etc/x" becomes
  // "/etc/x" and fails the check below.
  std::string clean = fs::path(path).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const std::string outside = "file_path вне разрешённого корневого каталога " + root;
  if (!within(root, clean)) return make_error(outside);
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return make_error("file not found: " + os_error_text(errno));
  // Looking at the type before opening matters for a FIFO, whose open for reading would wait until
  // a writer appears.
  if (!S_ISREG(st.st_mode)) return make_error("file_path должен указывать на обычный файл");
  if (st.st_size > limit_mb * kMB) return make_error(size_error(limit_mb));
  // Links are followed, but what they lead to must lie inside the root as well.
  auto real_file = paths::confine_path(root, clean);
  if (!real_file.ok()) return make_error(outside);
  auto bytes = read_confined_file(*real_file, limit_mb);
  if (!bytes.ok()) return bytes.error();
  // The name is taken from the requested path and not from the resolved one, so a link keeps its
  // own name and extension.
  return std::make_pair(std::move(*bytes), fs::path(clean).filename().string());
}

}  // namespace

Result<std::string> decode_chunk(std::string_view data) {
  if (data.empty()) return make_error("требуется параметр 'data' (base64-чанк)");
  // The length is tested before decoding, so an oversized chunk costs no decoding work or memory.
  if (data.size() > kMaxChunkChars) {
    return make_error(fmt::format("чанк слишком большой: {} символов (макс {})", data.size(), kMaxChunkChars));
  }
  std::string why;
  auto bytes = jobopts::base64_decode(data, &why);
  if (!bytes) return make_error("data: некорректный base64: " + why);
  return *bytes;
}

FileStore::FileStore(Caps caps, std::optional<std::chrono::minutes> ttl, std::function<Clock::time_point()> now)
    : caps_(caps), ttl_(ttl), now_(std::move(now)) {}

// Locks mu_ itself, and std::mutex is not recursive, so start must call it before taking the lock.
// A time to live that is already set stays as it is.
void FileStore::init() {
  std::lock_guard lk(mu_);
  if (!ttl_) ttl_ = std::chrono::minutes(config::Settings::Agent{}.mcp_upload_ttl_minutes);
}

// Takes an upload out of the totals; the caller erases it from files_ afterwards. Dropping an
// owner at zero uploads keeps owners_ from growing with every address ever seen.
void FileStore::forget_locked(const Upload& u) {
  total_bytes_ -= u.bytes;
  auto o = owners_.find(u.owner);
  if (o == owners_.end()) return;
  o->second.bytes -= u.bytes;
  if (--o->second.uploads == 0) owners_.erase(o);
}

void FileStore::cleanup_locked() {
  const auto now = now_();
  for (auto it = files_.begin(); it != files_.end();) {
    // An upload whose expiry equals the current time is still kept. Its share is given back before
    // the erase, which destroys the entry forget_locked reads.
    if (it->second.expire < now) {
      forget_locked(it->second);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

// Changes nothing, so callers can refuse without undoing anything. The upload counts matter just
// for a new upload: an owner holding 32 of 32 cannot start another but can still add parts, as
// long as the bytes fit both the total and the share.
Status FileStore::check_room_locked(const std::string& owner, uint64_t bytes, bool new_upload) const {
  if ((new_upload && files_.size() >= caps_.max_uploads) || total_bytes_ + bytes > caps_.max_total_bytes) {
    return make_error("хранилище загрузок заполнено: повторите позже, когда истекут старые file_id");
  }
  OwnerShare share;
  if (auto o = owners_.find(owner); o != owners_.end()) share = o->second;
  if ((new_upload && share.uploads >= caps_.max_uploads_per_owner) || share.bytes + bytes > caps_.max_bytes_per_owner) {
    return make_error(fmt::format(
        "превышена доля хранилища загрузок для одного адреса ({} загрузок, {} MB): дождитесь истечения старых "
        "file_id или используйте уже загруженные",
        caps_.max_uploads_per_owner, caps_.max_bytes_per_owner / kMB));
  }
  return {};
}

Status FileStore::validate_complete(const Upload& u) {
  // The map is sorted, so its last key is the highest part received. With parts 1, 2 and 4 it is
  // 4, and the loop reports part 3.
  int64_t n = u.parts.empty() ? 0 : u.parts.rbegin()->first;
  for (int64_t i = 1; i <= n; ++i) {
    if (!u.parts.count(i)) {
      return make_error(
          fmt::format("не получен part {} (ждём части 1..{} в любом порядке, но без пропусков)", i, n));
    }
  }
  return {};
}

Result<FileStore::Started> FileStore::start(const std::string& file_name, int64_t part, std::string_view data,
                                            bool final, const std::string& owner) {
  auto bytes = decode_chunk(data);
  if (!bytes.ok()) return bytes.error();
  if (Status st = check_part_range(part); !st.ok()) return st.error();
  if (part != 1) {
    if (final) return make_error("первый чанк с final=true должен быть part=1 (файл из одного чанка)");
    return make_error(fmt::format(
        "новый upload без file_id возможен только с part=1 (получено part={}): начните загрузку заново с part=1, "
        "получите file_id и продолжайте с ним",
        part));
  }
  init();
  std::lock_guard lk(mu_);
  cleanup_locked();
  // Room and id are settled before any state changes, so a failed start leaves no trace in the
  // totals.
  if (Status room = check_room_locked(owner, bytes->size(), true); !room.ok()) return room.error();
  auto id = crypto::uuid_v4();
  if (!id) return make_error("random source failed");
  Upload u;
  u.file_name = file_name;
  u.owner = owner;
  u.bytes = bytes->size();
  u.parts.emplace(1, std::move(*bytes));
  const auto now = now_();
  u.expire = now + *ttl_;
  // With 60 minutes to live, an upload started at minute 0 expires at 60 and can be renewed up to
  // 120: a part at minute 50 moves the expiry to 110, one at minute 100 only to 120.
  u.latest_expire = now + 2 * *ttl_;
  u.complete = final;
  u.final_seen = final;
  // Built while u still holds its size, because u is moved into the map below.
  Started s{*id, final ? "complete" : "partial", static_cast<int64_t>(u.bytes)};
  total_bytes_ += u.bytes;
  OwnerShare& share = owners_[owner];
  ++share.uploads;
  share.bytes += u.bytes;
  files_.emplace(*id, std::move(u));
  return s;
}

Result<FileStore::Added> FileStore::add_part(const std::string& file_id, std::string_view data, int64_t part,
                                             bool final) {
  auto bytes = decode_chunk(data);
  if (!bytes.ok()) return bytes.error();
  if (Status st = check_part_range(part); !st.ok()) return st.error();
  std::lock_guard lk(mu_);
  cleanup_locked();
  auto it = files_.find(file_id);
  if (it == files_.end()) return make_error(unknown_id(file_id));
  Upload& u = it->second;
  if (u.complete) return make_error("file_id " + str::quoted(file_id) + " уже загружен полностью");
  if (u.parts.count(part)) return make_error(fmt::format("part {} уже получен (дубликат)", part));
  if (Status room = check_room_locked(u.owner, bytes->size(), false); !room.ok()) return room.error();
  total_bytes_ += bytes->size();
  // The bytes are charged to the owner recorded at the start; that entry exists as long as the
  // upload does.
  owners_[u.owner].bytes += bytes->size();
  u.bytes += bytes->size();
  u.parts.emplace(part, std::move(*bytes));
  u.expire = std::min(now_() + (ttl_ ? *ttl_ : std::chrono::minutes(60)), u.latest_expire);
  // Once the final chunk came, the upload completes with whichever part fills its last gap, so
  // chunks may arrive in any order, the final one included.
  u.final_seen = u.final_seen || final;
  if (!u.final_seen) return Added{"partial", static_cast<int64_t>(u.bytes)};
  if (Status st = validate_complete(u); !st.ok()) {
    // The chunk marked final is already stored, so this error only names the first gap. With parts
    // 1 and 3 (final) it reports part 2, and a later part 2 completes the upload.
    if (final) return st.error();
    return Added{"partial", static_cast<int64_t>(u.bytes)};
  }
  u.complete = true;
  return Added{"complete", static_cast<int64_t>(u.bytes)};
}

// Reading neither removes the upload nor renews its expiry, so one id can serve several tool calls
// until it runs out.
Result<FileStore::File> FileStore::get(const std::string& file_id) {
  std::lock_guard lk(mu_);
  cleanup_locked();
  auto it = files_.find(file_id);
  if (it == files_.end()) return make_error(unknown_id(file_id));
  const Upload& u = it->second;
  if (!u.complete) {
    return make_error("file_id " + str::quoted(file_id) +
                      " ещё не загружен полностью (отправьте final=true на последнем чанке)");
  }
  File f;
  f.bytes.reserve(u.bytes);
  // Map order is part order, whatever order the parts arrived in.
  for (const auto& [n, b] : u.parts) f.bytes += b;
  f.file_name = u.file_name;
  return f;
}

SourcedFile mcp_file_source(const Json& args, int64_t limit_mb, FileStore& store,
                            const config::Settings::Agent& agent) {
  SourcedFile out;
  const std::string file_name = text_arg(args, "file_name");
  // The first non-empty source decides. When it fails, its error is returned and the other sources
  // are not tried.
  if (std::string id = text_arg(args, "file_id"); !id.empty()) {
    out.source = "file_id";
    auto f = store.get(id);
    if (!f.ok()) {
      out.error = f.error().message();
    } else if (static_cast<int64_t>(f->bytes.size()) > limit_mb * kMB) {
      out.error = size_error(limit_mb);
    } else {
      out.bytes = std::move(f->bytes);
      out.file_name = std::move(f->file_name);
    }
    return out;
  }
  if (std::string b64 = text_arg(args, "file_base64"); !b64.empty()) {
    out.source = "file_base64";
    std::string why;
    auto bytes = jobopts::base64_decode(b64, &why);
    if (!bytes) {
      out.error = "file_base64 decode error: " + why;
    } else if (static_cast<int64_t>(bytes->size()) > limit_mb * kMB) {
      out.error = size_error(limit_mb);
    } else {
      out.bytes = std::move(*bytes);
      // Inline bytes carry no name of their own, so the argument or this default stands in; the
      // other two sources bring a name with them.
      out.file_name = file_name.empty() ? "sample.xlsx" : file_name;
    }
    return out;
  }
  if (std::string path = text_arg(args, "file_path"); !path.empty()) {
    out.source = "file_path";
    auto r = read_file_path(path, limit_mb, agent);
    if (!r.ok()) {
      out.error = r.error().message();
    } else {
      out.bytes = std::move(r->first);
      out.file_name = std::move(r->second);
    }
    return out;
  }
  out.error = "требуется file_id, file_base64 или file_path";
  return out;
}

// A string of up to 4096 characters leaves the error unchanged, as does any other source.
std::string mcp_truncated_hint(const Json& args, const std::string& source, const std::string& error) {
  if (source != "file_base64" || text_arg(args, "file_base64").size() <= 4096) return error;
  return error +
         " (подсказка: file_base64 длинный — MCP-клиент мог усечь его; для файлов >~10 КБ загрузите файл чанками "
         "через file_upload и передайте file_id)";
}

std::string mcp_inject_file_name(const std::string& config_json, const std::string& file_name) {
  if (file_name.empty()) return config_json;
  auto parsed = jobopts::parse_client_json(config_json);
  // Text that does not parse is handed back untouched, so that the validation run by the caller
  // reports the problem.
  if (!parsed.ok() || !parsed->is_object()) return config_json;
  nlohmann::json& cfg = *parsed;
  auto input = cfg.find("input");
  if (input == cfg.end() || !input->is_object()) {
    cfg["input"] = nlohmann::json::object();
    // The iterator is looked up again because the assignment may have inserted the key. A
    // non-object input is replaced as well: {"input": 5} with "a.csv" becomes {"input":
    // {"file_name": "a.csv"}}.
    input = cfg.find("input");
  }
  auto fn = input->find("file_name");
  if (fn == input->end() || !fn->is_string() || fn->get_ref<const std::string&>().empty()) {
    (*input)["file_name"] = file_name;
  }
  // The replace handler writes invalid UTF-8 as the replacement character, where the default
  // handler would throw.
  return cfg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace gw::mcp
