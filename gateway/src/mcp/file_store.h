// Files for the MCP tools: the in-memory store of uploads sent in Base64 chunks (part numbers
// 1..512, at most 65536 Base64 characters each, completed by a chunk marked final, dropped once
// they had no new part for the store's time to live), the choice of a tool's file among an upload
// id, inline Base64 and a server path confined to an allowed directory, the hint added when a long
// Base64 argument may have been cut by the client, and the file name put into a job configuration.
// The server holds one store behind one mutex; besides each upload's own bound it caps the number
// of uploads and their total bytes, so memory stays bounded whatever clients send, and
// gives each client address only a share of both, so one address cannot lock everyone else out.
// A new part renews an upload's time to live, but no upload outlives twice that time from its
// first part. Parts may come in any order: once the final part is in, the upload completes with
// whichever part fills its last gap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/settings.h"

namespace gw::mcp {

inline constexpr int64_t kMaxParts = 512;
inline constexpr size_t kMaxChunkChars = 65536;

// Base64 of one chunk (standard alphabet, padded, line breaks skipped).
Result<std::string> decode_chunk(std::string_view data);

// Bounds of the whole store (uploads held at once and their decoded bytes together) and of the
// share of one client address.
struct UploadCaps {
  size_t max_uploads = 256;
  uint64_t max_total_bytes = 256ull << 20;
  size_t max_uploads_per_owner = 32;
  uint64_t max_bytes_per_owner = 64ull << 20;
};

class FileStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Caps = UploadCaps;
  struct Started {
    std::string file_id;
    std::string status;
    int64_t size_bytes = 0;
  };
  struct Added {
    std::string status;
    int64_t size_bytes = 0;
  };
  struct File {
    std::string bytes;
    std::string file_name;
  };

  // `ttl` unset: the default of mcp.upload_ttl_minutes (60 minutes).
  explicit FileStore(Caps caps = {}, std::optional<std::chrono::minutes> ttl = std::nullopt,
                     std::function<Clock::time_point()> now = &Clock::now);

  // `owner` is the client's address; its uploads count against its share.
  Result<Started> start(const std::string& file_name, int64_t part, std::string_view data, bool final,
                        const std::string& owner = "");
  Result<Added> add_part(const std::string& file_id, std::string_view data, int64_t part, bool final);
  Result<File> get(const std::string& file_id);

 private:
  struct Upload {
    std::string file_name;
    std::string owner;
    std::map<int64_t, std::string> parts;
    bool complete = false;
    bool final_seen = false;  // a chunk marked final came, maybe before a gap was filled
    Clock::time_point expire;
    Clock::time_point latest_expire;  // the bound of every renewal
    uint64_t bytes = 0;
  };
  struct OwnerShare {
    size_t uploads = 0;
    uint64_t bytes = 0;
  };
  void forget_locked(const Upload& u);
  Status check_room_locked(const std::string& owner, uint64_t bytes, bool new_upload) const;
  static Status validate_complete(const Upload& u);
  void init();
  void cleanup_locked();

  std::mutex mu_;
  std::map<std::string, Upload> files_;
  std::map<std::string, OwnerShare> owners_;
  uint64_t total_bytes_ = 0;
  Caps caps_;
  std::optional<std::chrono::minutes> ttl_;
  std::function<Clock::time_point()> now_;
};

struct SourcedFile {
  std::string bytes;
  std::string file_name;
  std::string source;  // "file_id", "file_base64", "file_path" or "" (also set with an error)
  std::optional<std::string> error;
};
// The file of a tool call: file_id, else file_base64, else file_path (allowed by
// agent.mcp_allow_file_paths, inside agent.mcp_file_paths_root); at most limit_mb MB.
SourcedFile mcp_file_source(const nlohmann::ordered_json& args, int64_t limit_mb, FileStore& store,
                            const config::Settings::Agent& agent);
// The error text, extended by the truncation hint when a long file_base64 was the source.
std::string mcp_truncated_hint(const nlohmann::ordered_json& args, const std::string& source, const std::string& error);
// Puts the file name into input.file_name when the configuration has none.
std::string mcp_inject_file_name(const std::string& config_json, const std::string& file_name);

}  // namespace gw::mcp
