/*
 * Finds site files and answers requests for them, from a disk directory when the configured one
 * exists and otherwise from assets built into the program. Plain assets go out as stored, with an
 * entity tag that allows a 304 answer; pages with tokens are filled in for each request and carry
 * no tag. Directory requests are first turned into a file name and then follow the plain path.
 * Entity tags and the system's media types are kept for the life of the process, the tags behind a
 * reader-writer lock because requests may run in parallel.
 */
#include "web/static_files.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "app/server.h"
#include "jobopts/base64.h"
#include "web/embedded.h"
#include "web/templates.h"

namespace gw::web {

namespace {

struct TagCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> tags;
};

TagCache& tag_cache() {
  static TagCache c;
  return c;
}

// The operating system's media-type table, read once.
const std::map<std::string, std::string>& system_mime_types() {
  // The initialiser of a local static runs once even when several threads arrive together, and the
  // table is only read afterwards, so it needs no lock. If the file cannot be opened, the loop
  // ends at once and the table is empty.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      // A line holds a type and then its extensions, possibly none: "image/jpeg jpeg jpg" adds
      // ".jpeg" and ".jpg". emplace keeps the first type seen for an extension.
      ls >> type;
      while (ls >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The last dot may belong to a directory: "v1.2/readme" has a separator after it and so no
  // extension.
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // Lower case lets "LOGO.PNG" find the ".png" entry. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string disk_static_dir(const std::string& static_dir) {
  const std::string& dir = static_dir;
  if (dir.empty()) return {};
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing; ""
  // tells the callers to use the built-in assets.
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::shared_ptr<const FileTree> static_root_fs(const std::string& static_dir) {
  std::string dir = disk_static_dir(static_dir);
  if (!dir.empty()) return disk_tree(dir);
  return embedded_tree("assets");
}

Result<std::shared_ptr<const FileTree>> static_sub_fs(const std::string& static_dir, const std::string& name) {
  std::string dir = disk_static_dir(static_dir);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::path sub = std::filesystem::path(dir) / name;
    // A disk directory without this subdirectory is no error: the built-in copy is used for it,
    // even though the root tree comes from disk.
    if (std::filesystem::is_directory(sub, ec)) return disk_tree(sub.string());
  }
  if (!embedded_dir_exists("assets/" + name)) return make_error("embedded assets: empty or missing " + name + "/");
  return embedded_tree("assets/" + name);
}

Result<std::string> read_fs_file(const FileTree& tree, std::string_view name) { return tree.read(name); }

std::string asset_e_tag(const std::string& name, std::string_view bytes) {
  TagCache& c = tag_cache();
  {
    // Readers share the lock for the lookup. It is released before hashing, so a slow hash does
    // not hold up other requests; two threads may then compute the same tag, and the second store
    // simply repeats the first.
    std::shared_lock lock(c.mu);
    if (auto it = c.tags.find(name); it != c.tags.end()) return it->second;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string tag = "\"";
  // Half of the 32-byte digest is used, two hex digits a byte: 0x5e gives "5e". With its quotes,
  // which the ETag syntax requires, the tag is 34 characters long.
  for (int i = 0; i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  tag += '"';
  std::unique_lock lock(c.mu);
  c.tags[name] = tag;
  return tag;
}

// Looks in the fixed table first, so the main web types do not depend on the host, then in the
// system's table, then in the fallback. An unknown or missing extension is sent as plain bytes.
std::string content_type_for(std::string_view name) {
  static const std::map<std::string, std::string> fixed = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".xml", "text/xml; charset=utf-8"}};
  // Used when the system table lacks them (a minimal container has no /etc/mime.types).
  static const std::map<std::string, std::string> fallback = {
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"}, {".gz", "application/gzip"}, {".ico", "image/vnd.microsoft.icon"}};
  std::string ext = extension_of(name);
  if (ext.empty()) return "application/octet-stream";
  if (auto it = fixed.find(ext); it != fixed.end()) return it->second;
  const auto& sys = system_mime_types();
  if (auto it = sys.find(ext); it != sys.end()) {
    std::string t = it->second;
    // The system table gives bare types, so "text/csv" becomes "text/csv; charset=utf-8" here;
    // other types are left as they are.
    if (t.rfind("text/", 0) == 0) t += "; charset=utf-8";
    return t;
  }
  if (auto it = fallback.find(ext); it != fallback.end()) return it->second;
  return "application/octet-stream";
}

std::string html_escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Makes one pass from left to right. Inserted values go straight to the output and are not
// searched again, so a value that happens to contain a token name is not expanded.
std::string replace_page_tokens(std::string_view text, const std::string& csrf_token) {
  // The pages place these in element text and in quoted attributes: every value is escaped for
  // both, and the token only ever goes in when it has the shape of our tokens.
  const std::string token = app::is_csrf_token_shape(csrf_token) ? csrf_token : std::string();
  const std::pair<std::string_view, std::string> tokens[] = {
      {"__CSRF_TOKEN__", html_escaped(token)},
      {"__THEME_KEY__", html_escaped(kThemeKey)},
      {"__BRAND_SHORT__", html_escaped(kBrandShort)},
      {"__BRAND_TAGLINE__", html_escaped(kBrandTagline)},
      {"__BRAND_DISCLAIMER__", html_escaped(kBrandDisclaimer)},
      {"__BRAND__", html_escaped(kBrand)}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("__", i);
    if (at == std::string_view::npos) break;
    bool hit = false;
    for (const auto& [tok, val] : tokens) {
      if (text.compare(at, tok.size(), tok) == 0) {
        out.append(text.substr(i, at - i));
        out += val;
        i = at + tok.size();
        hit = true;
        break;
      }
    }
    if (!hit) {
      // Only one character is passed over, since a token may start at the second underscore: in
      // "___BRAND__" the first try fails at 0, "_" is copied, and the match is found at 1.
      out.append(text.substr(i, at + 1 - i));
      i = at + 1;
    }
  }
  // Copies what follows the last token, or the whole text if it has none.
  out.append(text.substr(i));
  return out;
}

// Produces the source list for a Content-Security-Policy: one quoted hash for each distinct inline
// script, separated by spaces, or "" if there are none. A script tag that is never closed ends the
// scan.
std::string inline_script_hashes(std::string_view html) {
  std::string out;
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t open_end = html.find('>', at);
    if (open_end == std::string_view::npos) break;
    std::string_view tag = html.substr(at, open_end - at);
    size_t close = html.find("</script", open_end);
    if (close == std::string_view::npos) break;
    // Moved on before the checks below, so that their continue cannot find the same tag again.
    at = close;
    if (tag.find(" src=") != std::string_view::npos) continue;
    // A browser hashes exactly the bytes between the tags, including line breaks and indentation,
    // so the body must not be trimmed or normalised.
    std::string_view body = html.substr(open_end + 1, close - open_end - 1);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    std::string hash = "'sha256-" + jobopts::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
    if (out.find(hash) != std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += hash;
  }
  return out;
}

http::Response serve_fs_file(http::Request& req, const FileTree& tree, const std::string& name) {
  if (tree.kind(name) != FileTree::Kind::kFile) return http::Response::message(404, "file not found");
  auto bytes = read_fs_file(tree, name);
  if (!bytes.ok()) return http::Response::message(500, "Internal Server Error");
  std::string tag = asset_e_tag(name, *bytes);
  http::Response res;
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("ETag", tag);
  // A static page with inline scripts (the documentation site's) allows exactly those by hash, on
  // a revalidation too; the content, and so its entity tag, stays the same for every answer.
  if (extension_of(name) == ".html") {
    if (std::string hashes = inline_script_hashes(*bytes); !hashes.empty()) {
      res.headers.set("Content-Security-Policy", app::content_security_policy(hashes));
    }
  }
  std::string inm = req.header("If-None-Match");
  // A substring search is enough because the header may list several tags or put W/ before one,
  // and the quotes inside the tag prevent a partial match.
  if (!inm.empty() && inm.find(tag) != std::string::npos) {
    res.status = 304;
    return res;
  }
  res.status = 200;
  res.headers.set("Content-Type", content_type_for(name));
  res.body = std::move(*bytes);
  return res;
}

// Sets no entity tag, because the bytes depend on the request's CSRF token as well as on the file.
// Replacement comes after reading, so the tree's copy keeps its placeholders.
http::Response serve_fs_file_with_tokens(http::Request& req, const FileTree& tree, const std::string& name) {
  if (tree.kind(name) != FileTree::Kind::kFile) return http::Response::message(404, "file not found");
  auto bytes = read_fs_file(tree, name);
  if (!bytes.ok()) return http::Response::message(500, "Internal Server Error");
  std::string page = replace_page_tokens(*bytes, app::csrf_token(req));
  http::Response res = http::Response::text(200, std::move(page), "text/html; charset=utf-8");
  res.headers.set("Cache-Control", "no-cache");
  return res;
}

// Maps a request path to a name in the tree by removing the prefix and the slashes at both ends:
// with "/static", "/static/css/" becomes "css". The handler shares ownership of the tree, which
// therefore lives as long as the route.
http::Handler static_dir_handler(std::string prefix, std::shared_ptr<const FileTree> tree) {
  return [prefix = std::move(prefix), tree = std::move(tree)](http::Request& req) {
    std::string_view rest = req.path;
    if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The bare prefix, with or without a slash, stands for the root's index page.
    std::string name = rest.empty() ? "index.html" : std::string(rest);
    // Refuses two dots anywhere in the name, so "a..b.css" is answered with 403 as well as "../x".
    if (name.find("..") != std::string::npos) return http::Response::message(403, "forbidden");
    // A directory without an index page ends as a 404 in serve_fs_file.
    if (tree->kind(name) == FileTree::Kind::kDir) name += "/index.html";
    return serve_fs_file(req, *tree, name);
  };
}

}  // namespace gw::web
