// Serving the web front's files: the choice between the built-in tree and the operator's directory
// (app.static_dir), sending a file with an entity tag and 304 answers, sending a token page (the
// CSRF token and the product names filled in, never cached by tag), and serving a URL sub-tree.
// The tag cache is process-wide and only grows; everything else is per request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/types.h"
#include "web/file_tree.h"

namespace gw::web {

// `static_dir` (app.static_dir) when it is set and names an existing directory, else "".
std::string disk_static_dir(const std::string& static_dir);
// The disk directory when disk_static_dir gives one, else the built-in "assets" folder.
std::shared_ptr<const FileTree> static_root_fs(const std::string& static_dir);
// The folder `name` of the disk directory when it exists there, else the built-in assets/<name>;
// an error when the built-in folder is missing or empty (a damaged build).
Result<std::shared_ptr<const FileTree>> static_sub_fs(const std::string& static_dir, const std::string& name);

Result<std::string> read_fs_file(const FileTree& tree, std::string_view name);
// A quoted 32-digit tag of the bytes, kept per name for the life of the process.
std::string asset_e_tag(const std::string& name, std::string_view bytes);
// The media type of a name by its extension.
std::string content_type_for(std::string_view name);
// Text escaped for HTML element content and quoted attribute values.
std::string html_escaped(std::string_view value);
// The page tokens (__CSRF_TOKEN__, __BRAND__, …) replaced in one left-to-right pass by their
// values, each escaped; a CSRF token that does not have the shape of ours is left out.
std::string replace_page_tokens(std::string_view text, const std::string& csrf_token);
// The CSP sources ('sha256-…') of the page's inline script blocks, "" when it has none.
std::string inline_script_hashes(std::string_view html);

http::Response serve_fs_file(http::Request& req, const FileTree& tree, const std::string& name);
http::Response serve_fs_file_with_tokens(http::Request& req, const FileTree& tree, const std::string& name);
// Serves the URL sub-tree below `prefix` from `tree`.
http::Handler static_dir_handler(std::string prefix, std::shared_ptr<const FileTree> tree);

}  // namespace gw::web
