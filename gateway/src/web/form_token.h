// The CSRF token of a multipart form: pages post files as multipart/form-data with the token in
// the field `csrf_token`. Only the start of the body is read (until the field is complete, a file
// part begins, or 1 MiB); those bytes are put back in front of the rest, so the handler reads the
// body unchanged.
#pragma once

#include <string>

#include "http/types.h"

namespace gw::web {

// The value of the field `name` in a multipart/form-data body, "" when absent or not found within
// the bound; the request's body stays whole for the handler.
std::string multipart_field_before_files(http::Request& req, const std::string& name);

}  // namespace gw::web
