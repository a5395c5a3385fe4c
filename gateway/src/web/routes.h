// Registers the web front's routes (static files, token pages, the API page and document, the demo
// page, the documentation site) and the demo conversion on the server's router.
#pragma once

namespace gw::app {
struct Server;
}

namespace gw::web {

// Chooses the trees once (logging which), then registers the routes. A damaged build (no
// built-in documentation site) stops the program here.
void setup_static_routes(app::Server& s);

}  // namespace gw::web
