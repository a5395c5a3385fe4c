/*
 * Builds three sets of embedded mustache texts and renders pages from them. Each set is assembled
 * and checked on first use, then kept in a function-level static that later calls only read.
 * Rendering looks up a template by name, copies the caller's data, adds the set's templates as
 * partials and the brand texts, and returns the text or an error. render_template_buffer turns
 * that outcome into an HTTP response.
 */
#include "web/templates.h"

#include "util/log.h"
#include "web/embedded.h"

namespace gw::web {

namespace {

namespace mu = kainjow::mustache;

Result<std::string> template_text(const std::string& folder, const std::string& name) {
  auto f = embedded_file("templates/" + folder + "/" + name + ".mustache");
  if (!f) return make_error("template " + folder + "/" + name + " is not built in");
  return std::string(*f);
}

// Reports the first text that does not parse, so syntax errors surface when a set is built and not
// on some later page.
Status parse_all(const PageSet& set) {
  for (const auto& [name, text] : set.templates) {
    mu::mustache m{text};
    if (!m.is_valid()) return make_error("template " + set.name + "/" + name + ": " + m.error_message());
  }
  return {};
}

// All or nothing: one missing or broken template fails the whole set.
Result<PageSet> build_set(const std::string& name, const std::string& folder, const std::vector<std::string>& names) {
  PageSet set;
  set.name = name;
  for (const auto& n : names) {
    GW_ASSIGN_OR_RETURN(std::string text, template_text(folder, n));
    set.templates[n] = std::move(text);
  }
  GW_RETURN_IF_ERROR(parse_all(set));
  return set;
}

// A failed build is kept like a good one, so it is not tried again while the process runs.
const Result<PageSet>& site_set() {
  static const Result<PageSet> set =
      build_set("site-demo", "site",
               {"site_head", "site_nav", "site_footer", "site_demo", "faq_block", "demo_plan_change_link_js",
                "analysis_demo_cta"});
  return set;
}

const Result<PageSet>& gateway_set() {
  static const Result<PageSet> set = []() -> Result<PageSet> {
    const auto& base = site_set();
    if (!base.ok()) return base.error();
    // Works on a copy, so replacing entries leaves the site set untouched. An error in the site
    // set fails this one too.
    PageSet copy = *base;
    copy.name = "gateway";
    for (const std::string n : {"site_head", "site_nav", "site_footer", "faq_block"}) {
      GW_ASSIGN_OR_RETURN(std::string text, template_text("gateway", n));
      copy.templates[n] = std::move(text);
    }
    GW_RETURN_IF_ERROR(parse_all(copy));
    return copy;
  }();
  return set;
}

const Result<PageSet>& admin_set() {
  static const Result<PageSet> set =
      build_set("admin", "admin", {"page_top", "page_bottom", "pagination", "admin_user_password"});
  return set;
}

}  // namespace

TemplateData template_data_from_json(const nlohmann::json& j) {
  if (j.is_object()) {
    mu::data d;
    for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), template_data_from_json(*it));
    return d;
  }
  if (j.is_array()) {
    // The list type is set explicitly because a default data value is an object; an empty array
    // thus stays an empty list and its section renders zero times.
    mu::data d{mu::data::type::list};
    for (const auto& e : j) d.push_back(template_data_from_json(e));
    return d;
  }
  if (j.is_boolean()) return mu::data(j.get<bool>());
  // False makes a section on a null key be skipped and its inverted section be shown.
  if (j.is_null()) return mu::data(false);
  if (j.is_string()) return mu::data(j.get<std::string>());
  return mu::data(j.dump());
}

// The pointer refers to the static set, so it stays valid for the life of the process and must not
// be freed.
Result<const PageSet*> admin_page_set() {
  const auto& s = admin_set();
  if (!s.ok()) return s.error();
  return &*s;
}

Result<const PageSet*> site_page_set() {
  const auto& s = site_set();
  if (!s.ok()) return s.error();
  return &*s;
}

Result<const PageSet*> gateway_page_set() {
  const auto& s = gateway_set();
  if (!s.ok()) return s.error();
  return &*s;
}

Result<std::string> render_template(const PageSet& set, const std::string& name, const TemplateData& data) {
  auto it = set.templates.find(name);
  if (it == set.templates.end()) return make_error("no template " + name + " in set " + set.name);
  // A copy, since the partials and brand values are added to it. They are set after the caller's
  // keys and replace any of the same name.
  mu::data ctx(data);
  // The set's other templates are the partials; the brand functions are plain values.
  for (const auto& [n, text] : set.templates) ctx.set(n, mu::partial([t = text] { return t; }));
  ctx.set("brand", std::string(kBrand));
  ctx.set("brandShort", std::string(kBrandShort));
  ctx.set("brandTagline", std::string(kBrandTagline));
  ctx.set("brandDisclaimer", std::string(kBrandDisclaimer));
  ctx.set("brandGen", std::string(kBrandGen));
  ctx.set("brandShortGen", std::string(kBrandShortGen));
  ctx.set("brandShortAcc", std::string(kBrandShortAcc));
  // Parsed anew for each call, so concurrent renders share only the constant text.
  mu::mustache m{it->second};
  std::string out = m.render(ctx);
  // Checked after rendering, so an error met in a partial is caught as well.
  if (!m.is_valid()) return make_error(m.error_message());
  return out;
}

http::Response render_template_buffer(http::Request&, const PageSet& set, const std::string& name,
                                    const TemplateData& data) {
  auto out = render_template(set, name, data);
  if (!out.ok()) {
    log::printf("template \"{}\": {}", name, out.error().message());
    return http::Response::message(500, "template render failed");
  }
  http::Response res = http::Response::text(200, std::move(*out), "text/html; charset=UTF-8");
  // Lets a browser store the page but makes it ask again before reusing it.
  res.headers.set("Cache-Control", "no-cache");
  return res;
}

}  // namespace gw::web
