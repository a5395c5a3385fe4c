// The profiling listener (server.enable_pprof): HTTP on the loopback host only, port
// server.pprof_port (6060), routes under /debug/pprof/. It reports what this process can tell
// about itself: memory and thread listings, the command line and symbol look-up; CPU profiles and
// execution traces need a sampling runtime this program does not carry, so those routes say so.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "config/settings.h"
#include "http/server.h"

namespace gw::profiling {

// "localhost:" and the port (6060 when empty, one leading colon dropped).
std::string pprof_address(const std::string& port);
// The five routes (and the named profiles under the index).
void register_pprof_routes(http::Router& r);
// Starts the listener on server.pprof_port when server.enable_pprof is on ("🔒 pprof disabled in
// production mode" otherwise); a listener that cannot serve logs "⚠️ pprof server error: %v" and the
// program goes on without it.
std::unique_ptr<http::HttpServer> start_pprof_server(const config::Settings::Server& c);

}  // namespace gw::profiling
