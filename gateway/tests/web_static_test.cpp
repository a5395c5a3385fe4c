// Static files and the OpenAPI document: tags and 304s, page tokens, confinement of the disk tree,
// and the document merged from a base file and a route table.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>

#include "app/server.h"
#include "test_support.h"
#include "web/embedded.h"
#include "web/openapi.h"
#include "web/static_files.h"

using namespace gw;
using namespace gw::web;

namespace {

// Parent directories are made first, so a nested name such as "/sub/index.html" needs no setup.
// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// next request; writing the same path again replaces the content.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An empty `inm` sends no If-None-Match header at all, which is how the tests ask for a full
// answer.
http::Response get(const http::Handler& h, const std::string& path, const std::string& inm = "") {
  auto req = gwtest::make_request("GET", path);
  if (!inm.empty()) req.headers.set("If-None-Match", inm);
  return h(req);
}

}  // namespace

TEST(StaticFiles, TagsAnd304s) {
  gwtest::TempDir dir;
  write(dir.path() + "/a.css", "body{}");
  auto h = static_dir_handler("/static", disk_tree(dir.path()));
  auto first = get(h, "/static/a.css");
  ASSERT_EQ(first.status, 200);
  std::string tag = first.headers.value("ETag");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("body{}"), 6, d);
  // The expected tag is the first 16 bytes of the SHA-256 as 32 lowercase hex digits. Each
  // snprintf writes two digits and a terminator that the next one overwrites; the last terminator
  // lands in hex[32], hence 33 characters.
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(tag, "\"" + std::string(hex) + "\"");
  EXPECT_EQ(first.headers.value("Cache-Control"), "no-cache");
  EXPECT_EQ(first.headers.value("Content-Type"), "text/css; charset=utf-8");
  // An exact tag, its weak form and a list whose second member matches must all count as the same
  // version.
  for (const std::string& inm : {tag, "W/" + tag, "\"zzz\", " + tag}) {
    auto r = get(h, "/static/a.css", inm);
    EXPECT_EQ(r.status, 304) << inm;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.value("ETag"), tag);
  }
  // None of these counts as a match, so the full file is sent; odd bytes or a very long header
  // must not turn into an error.
  for (const std::string& inm : {std::string("*"), std::string("garbage\x01\xff"), std::string(8000, '"')}) {
    EXPECT_EQ(get(h, "/static/a.css", inm).status, 200);
  }
  // A file that changes while the process runs keeps its first tag.
  write(dir.path() + "/a.css", "body{color:red}");
  // The same handler `h` is asked again, so the tag has to be remembered from the first request.
  // Only the tag is compared here, not the body.
  EXPECT_EQ(get(h, "/static/a.css").headers.value("ETag"), tag);
}

TEST(StaticFiles, NamesThatLeaveTheTreeAreRefused) {
  gwtest::TempDir outside, root;
  write(outside.path() + "/secret.txt", "secret");
  write(root.path() + "/ok.txt", "ok");
  write(root.path() + "/sub/index.html", "<p>sub</p>");
  std::filesystem::create_directories(root.path() + "/empty");
  // The first two links point out of the tree and the third stays inside it. They are asserted
  // because a link that was never created would also answer 404 and hide a failure.
  ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(), (root.path() + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root.path() + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((root.path() + "/ok.txt").c_str(), (root.path() + "/inside.txt").c_str()), 0);
  auto h = static_dir_handler("/static", disk_tree(root.path()));
  struct Case {
    std::string path;
    unsigned status;
  };
  // A name containing ".." is refused by its text with 403, even the harmless "a..b.txt", while a
  // link that leads outside looks like a missing file. A directory answers with its index.html,
  // with or without the final slash, and 404 when it has none. The length 16 is spelled out for
  // the name with a NUL: 14 characters of "/static/ok.txt", the NUL and the "x", which a plain
  // literal would lose.
  const Case cases[] = {
      {"/static/ok.txt", 200},           {"/static/inside.txt", 200},     {"/static/sub/", 200},
      {"/static/sub", 200},              {"/static/../etc/passwd", 403},  {"/static/a..b.txt", 403},
      {"/static/link.txt", 404},         {"/static/linkdir/secret.txt", 404},
      {"/static/empty/", 404},           {std::string("/static/ok.txt\0x", 16), 404},
      {"/static/" + std::string(5000, 'a'), 404},  {"/static/ok.txt/", 200},
  };
  for (const auto& c : cases) {
    auto r = get(h, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Checked for each case apart from the status, so leaked content is noticed whatever code came
    // with it.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
  EXPECT_EQ(nlohmann::json::parse(get(h, "/static/../x").body), (nlohmann::json{{"error", "forbidden"}, {"message", "forbidden"}}));
}

TEST(StaticFiles, TokensAreReplacedInOnePass) {
  // The CSRF value itself begins with "__BRAND__" and must come out unchanged, which proves that
  // inserted text is not scanned again. The unknown name "__x__" stays as written.
  EXPECT_EQ(replace_page_tokens("a __BRAND_SHORT__|__BRAND__|__CSRF_TOKEN__|__THEME_KEY__ __x__", "__BRAND___0123456789"),
            "a Gridwell|Gridwell Converter|__BRAND___0123456789|mirot-theme __x__");
  EXPECT_EQ(replace_page_tokens("__BRAND_DISCLAIMER__", "t"), "Сервис не является продуктом фирмы «1С».");
  EXPECT_EQ(replace_page_tokens("____", "t"), "____");
  // The extension is compared without regard to case, and a dot in a directory name is not an
  // extension: "dir.v1/file" gets the fallback type.
  EXPECT_EQ(content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("dir.v1/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("sitemap.xml"), "text/xml; charset=utf-8");
}

// A `csrf` cookie can be planted by a sibling host: only a value of our tokens' shape is placed
// into a page, anything else is replaced by a fresh token (and cookie), and every placed value is
// escaped for HTML.
TEST(StaticFiles, OnlyValidatedTokensReachThePage) {
  gwtest::reset_config();
  auto tree = embedded_tree("assets");
  // The first two values try to break out of the markup. The third has no markup, so escaping
  // alone would let it through; it must be stopped by the shape check.
  for (const std::string& planted : {std::string("</script><script>alert(1)</script>"),
                                     std::string("\"><img src=x onerror=alert(1)>"), std::string(200, 'a')}) {
    auto req = gwtest::make_request("GET", "/");
    req.headers.set("Cookie", "csrf=" + planted);
    http::Response res = serve_fs_file_with_tokens(req, *tree, "index.html");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("<script>alert"), std::string::npos) << planted;
    EXPECT_EQ(res.body.find("onerror"), std::string::npos) << planted;
    const std::string meta = "<meta name=\"csrf-token\" content=\"";
    size_t at = res.body.find(meta);
    // This must stop the test: with npos the addition below would wrap round and the token would
    // be cut from a wrong place.
    ASSERT_NE(at, std::string::npos);
    at += meta.size();
    // The token is what lies between the end of the meta prefix and the next double quote.
    std::string token = res.body.substr(at, res.body.find('"', at) - at);
    EXPECT_TRUE(app::is_csrf_token_shape(token)) << token;
    EXPECT_NE(token, planted);
    // The new cookie is looked up in the request's `response_headers`, not in the returned
    // response, because that is where the page function leaves it.
    EXPECT_NE(req.response_headers.value("Set-Cookie").find("csrf=" + token), std::string::npos)
        << "the fresh token is the new cookie";
  }
  // A token of the right shape is kept as it is.
  auto req = gwtest::make_request("GET", "/");
  // Letters of both cases, digits, an underscore and a hyphen are all part of the accepted shape.
  req.headers.set("Cookie", "csrf=Abcdefghijklmnop_0123-xyz");
  EXPECT_NE(serve_fs_file_with_tokens(req, *tree, "index.html").body.find("content=\"Abcdefghijklmnop_0123-xyz\""),
            std::string::npos);
  // The ampersands of the entities must not be escaped a second time: "<" gives "&lt;" and not
  // "&amp;lt;".
  EXPECT_EQ(html_escaped("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Pages run no inline script unless the answer names it: the global policy allows scripts from
// our own files only, and a static page with inline scripts gets their hashes, even on a 304.
TEST(StaticFiles, InlineScriptsAreAllowedOnlyByHash) {
  // The text searched for spans the end of one directive and the start of the style one, so it
  // catches 'unsafe-inline' just before the style directive without forbidding it in the styles
  // themselves. It depends on the order of the directives.
  EXPECT_EQ(app::content_security_policy().find("unsafe-inline'; style"), std::string::npos);
  EXPECT_NE(app::content_security_policy().find("script-src 'self';"), std::string::npos);
  gwtest::TempDir dir;
  const std::string script = "var a=1;";
  // One external script and the same inline script twice: the policy expected below names a single
  // hash, so external scripts add none and repeated ones are merged.
  write(dir.path() + "/p.html", "<html><script src=\"/x.js\"></script><script>" + script +
                                    "</script><script>" + script + "</script></html>");
  write(dir.path() + "/plain.html", "<html><script src=\"/x.js\"></script></html>");
  auto h = static_dir_handler("/d", disk_tree(dir.path()));
  // The hash as `printf 'var a=1;' | openssl dgst -sha256 -binary | base64` prints it.
  const std::string want = "'sha256-gaaMFNHZyRta8zB2VHkWLMP4tMxJ+d8v3dTW7nw2r6M='";
  auto first = get(h, "/d/p.html");
  EXPECT_EQ(first.headers.value("Content-Security-Policy"), app::content_security_policy(want));
  // A browser refreshes the headers of its cached page from a 304, so a policy without the hash
  // here would block the page's own scripts on the second visit.
  auto again = get(h, "/d/p.html", first.headers.value("ETag"));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.headers.value("Content-Security-Policy"), app::content_security_policy(want));
  EXPECT_FALSE(get(h, "/d/plain.html").headers.has("Content-Security-Policy")) << "the global policy applies";
}

TEST(StaticFiles, TheBuiltInTreeHoldsThePages) {
  for (const char* name : {"assets/index.html", "assets/openapi.json", "assets/docs/index.html",
                           "assets/legal/license.html", "assets/docs-site/index.html", "assets/docs-site/404.html",
                           "assets/docs-site/search/search_index.json", "assets/docs-site/sitemap.xml",
                           "assets/docs-site/sitemap.xml.gz", "assets/common/css/bootstrap.min.css",
                           "assets/common/js/theme.js", "assets/vendor/swagger-ui/swagger-ui-bundle.js",
                           "assets/common/fonts/DejaVuSans.ttf", "templates/site/site_demo.mustache"}) {
    // `embedded_file` takes the whole name with its root, "assets/" or "templates/", while the
    // tree opened below takes names relative to "assets".
    auto f = embedded_file(name);
    ASSERT_TRUE(f.has_value()) << name;
    EXPECT_FALSE(f->empty()) << name;
  }
  EXPECT_FALSE(embedded_file("assets/nothing.html").has_value());
  auto tree = embedded_tree("assets");
  EXPECT_EQ(tree->kind("docs-site"), FileTree::Kind::kDir);
  EXPECT_EQ(tree->kind("docs-site/gateway/index.html"), FileTree::Kind::kMissing);
  // The loop above has shown that this template is built in, so kMissing here means that the tree
  // does not reach past its root, not that the file is absent.
  EXPECT_EQ(tree->kind("../templates/site/site_demo.mustache"), FileTree::Kind::kMissing);
}

TEST(OpenAPI, MergedFromTheBaseAndTheRoutes) {
  gwtest::TempDir dir;
  // The base mixes parts to keep with parts that must vanish: an unused tag, a tag that is no
  // object, an empty path item, admin and metrics paths, and a schema nobody refers to.
  write(dir.path() + "/openapi.json", R"({"openapi":"3.0.0","info":{"title":"__BRAND__ Gateway","description":"x __BRAND__"},
    "servers":[{"url":"http://localhost:11878","description":"Local development"}],
    "tags":[{"name":"System"},{"name":"Unused"},"junk"],
    "paths":{"/api/v1/foo/{id}":{"get":{"operationId":"documented","tags":["System"],
      "responses":{"200":{"description":"x","content":{"application/json":{"schema":{"$ref":"#/components/schemas/A"}}}}}}},
      "/admin/x":{"get":{}},"/metrics":{"get":{}},"/empty":{}},
    "components":{"schemas":{"A":{"properties":{"b":{"$ref":"#/components/schemas/B"}}},"B":{},"C":{}},"other":{"k":1}}})");
  // Only two of these routes add anything: POST on the documented foo path and "/my-route". GET on
  // foo is already documented, and the rest are pages, static trees or service addresses that stay
  // out.
  std::vector<http::Router::RouteInfo> routes = {
      {"POST", "/api/v1/foo/:id"}, {"GET", "/api/v1/foo/:id"}, {"GET", "/metrics"},     {"GET", "/internal/x"},
      {"GET", "/static/*"},        {"GET", "/"},               {"GET", "/ready"},       {"GET", "/api/v1/status/:job_id"},
      {"GET", "/docs-site/*"},     {"GET", "/legal/license"},  {"POST", "/my-route"}};
  auto tree = disk_tree(dir.path());
  auto doc = build_open_api_spec(*tree, routes, "example.test:8080");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const auto& paths = (*doc)["paths"];
  std::vector<std::string> names;
  // The JSON object yields its keys in sorted order, so the list can be compared as it stands.
  for (auto it = paths.begin(); it != paths.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"/api/v1/foo/{id}", "/my-route"}));
  // A hand-written operation wins over the one that would be generated for the same method and
  // path.
  EXPECT_EQ(paths["/api/v1/foo/{id}"]["get"]["operationId"], "documented");
  EXPECT_EQ(paths["/api/v1/foo/{id}"]["post"],
            (nlohmann::json{{"summary", "Auto-generated endpoint"},
                            {"operationId", "post_api_v1_foo_id"},
                            {"responses", {{"200", {{"description", "OK"}}}}}}));
  EXPECT_EQ(paths["/my-route"]["post"]["operationId"], "post_my_route");
  // References are followed through: the kept response names A, and A names B. Nothing reaches C,
  // so it is dropped, while component groups other than schemas are left alone.
  EXPECT_EQ((*doc)["components"]["schemas"], (nlohmann::json{{"A", {{"properties", {{"b", {{"$ref", "#/components/schemas/B"}}}}}}}, {"B", nlohmann::json::object()}}));
  EXPECT_EQ((*doc)["components"]["other"]["k"], 1);
  EXPECT_EQ((*doc)["tags"], (nlohmann::json{{{"name", "System"}}}));
  EXPECT_EQ((*doc)["info"]["title"], "Gridwell Converter Gateway");
  EXPECT_EQ((*doc)["servers"], (nlohmann::json{{{"description", "Current host"}, {"url", "http://example.test:8080"}}}));
  std::string text = open_api_text(*doc);
  // The base text starts with "openapi", yet the output starts with "components", because the keys
  // are written in sorted order.
  EXPECT_EQ(text.rfind("{\"components\":", 0), 0u);
  EXPECT_EQ(text.back(), '\n');

  // A hostile host never reaches the document; no host keeps the base servers.
  for (const std::string host : {"", "evil.test/#", "a\"b", "x.test\r\nSet-Cookie: a=b", "<script>"}) {
    auto d = build_open_api_spec(*tree, routes, host);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)["servers"][0]["description"], "Local development") << host;
  }
  // Slashes, hyphens and braces each end a word, and a run of them gives one underscore; the root
  // path leaves just the method, with no underscore after it.
  EXPECT_EQ(auto_operation_id("GET", "/api/v1/foo-bar/{id}"), "get_api_v1_foo_bar_id");
  EXPECT_EQ(auto_operation_id("POST", "/"), "post");
  EXPECT_EQ(echo_path_to_open_api("/api/v1/status/:job_id"), "/api/v1/status/{job_id}");

  // Members of the wrong type in the base are tolerated: a list for `paths` and a number for
  // `info` must not make the build fail.
  write(dir.path() + "/openapi.json", R"({"openapi":"3.0.0","paths":["x"],"info":7})");
  auto list_paths = build_open_api_spec(*tree, {{"GET", "/x"}}, "");
  ASSERT_TRUE(list_paths.ok());
  EXPECT_EQ((*list_paths)["paths"].size(), 1u);
  // Text that is not JSON is an error. The same `tree` sees the rewritten file, so the base is
  // read again at each build.
  write(dir.path() + "/openapi.json", "{nope");
  EXPECT_FALSE(build_open_api_spec(*tree, {}, "").ok());
}
