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

// app.static_dir when it is set and names an existing directory, else "".
std::string diskStaticDir();
// The disk directory when diskStaticDir gives one, else the built-in "assets" folder.
std::shared_ptr<const FileTree> staticRootFS();
// The folder `name` of the disk directory when it exists there, else the built-in assets/<name>;
// an error when the built-in folder is missing or empty (a damaged build).
Result<std::shared_ptr<const FileTree>> staticSubFS(const std::string& name);

Result<std::string> readFSFile(const FileTree& tree, std::string_view name);
// A quoted 32-digit tag of the bytes, kept per name for the life of the process.
std::string assetETag(const std::string& name, std::string_view bytes);
// The media type of a name by its extension.
std::string contentTypeFor(std::string_view name);
// The page tokens replaced in one left-to-right pass.
std::string replacePageTokens(std::string_view text, const std::string& csrf_token);

http::Response serveFSFile(http::Request& req, const FileTree& tree, const std::string& name);
http::Response serveFSFileWithTokens(http::Request& req, const FileTree& tree, const std::string& name);
// Serves the URL sub-tree below `prefix` from `tree`.
http::Handler staticDirHandler(std::string prefix, std::shared_ptr<const FileTree> tree);

}  // namespace gw::web
