// Registers the web front's routes (static files, token pages, the API page and document, the demo
// page, the documentation site) and the demo conversion on the server's router.
#pragma once

#include "http/router.h"
#include "web/web_deps.h"

namespace gw::web {

// Chooses the trees once (logging which), then registers the routes. A damaged build (no
// built-in documentation site) stops the program here.
void setup_static_routes(http::Router& r, const WebDeps& deps);

}  // namespace gw::web
