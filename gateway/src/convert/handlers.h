// The conversion API's endpoints: POST /api/v1/convert (HandleConvert) and POST /api/v1/validate
// (HandleValidateConfig). Handlers are plain functions of the request; each request keeps its own
// state, so any number run at once (conversions are bounded by the server's slots).
#pragma once

#include "http/types.h"

namespace gw::app {
struct Server;
}

namespace gw::convert {

http::Response HandleConvert(app::Server& s, http::Request& req);
http::Response HandleValidateConfig(http::Request& req);

}  // namespace gw::convert
