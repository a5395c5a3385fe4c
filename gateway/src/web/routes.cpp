#include "web/routes.h"

#include <cstdlib>

#include "app/server.h"
#include "util/log.h"
#include "web/openapi.h"
#include "web/site_page.h"
#include "web/static_files.h"

namespace gw::web {

void setupStaticRoutes(app::Server& s) {
  auto& r = s.router;
  std::shared_ptr<const FileTree> root = staticRootFS();
  auto docs = staticSubFS("docs-site");
  if (!docs.ok()) {
    log::line(docs.error().message());
    std::exit(1);
  }
  if (auto t = gatewayPageSet(); !t.ok()) {
    log::line(t.error().message());
    std::exit(1);
  }
  std::string disk = diskStaticDir();
  if (!disk.empty()) log::printf("[server] static: using disk dir {} (override)", disk);
  else log::line("[server] static: using embedded assets from binary");

  app::Server* sp = &s;
  r.get("/static/*", staticDirHandler("/static", root));
  r.get("/legal/license", [root](http::Request& req) { return serveFSFileWithTokens(req, *root, "legal/license.html"); });
  r.get("/", [root](http::Request& req) { return serveFSFileWithTokens(req, *root, "index.html"); });
  r.get("/docs", [root](http::Request& req) { return serveFSFileWithTokens(req, *root, "docs/index.html"); });
  r.get("/openapi.json", openAPIHandler(r, root));
  r.get("/test-page", [sp](http::Request& req) { return HandleTestPage(*sp, req); });
  r.get("/docs-site", [](http::Request&) {
    http::Response res;
    res.status = 307;
    res.headers.set("Location", "/docs-site/");
    return res;
  });
  r.get("/docs-site/*", staticDirHandler("/docs-site", *docs));
}

}  // namespace gw::web
