// Page templates: named mustache texts built into the program, grouped in sets. The site page set
// holds the public site's head, navigation, footer, demo page and FAQ block; the gateway page set
// is a copy of it whose head, navigation, footer and FAQ block are the gateway's own (dark theme).
// Sets are parsed once, on first use, and only read afterwards, so pages render concurrently.
#pragma once

#include <map>
#include <string>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/types.h"

namespace gw::web {

// The product's names and fixed texts (also the page tokens of the static pages).
inline constexpr const char* kBrand = "Gridwell Converter";
inline constexpr const char* kBrandShort = "Gridwell";
inline constexpr const char* kBrandGen = "Gridwell Converter";
inline constexpr const char* kBrandShortGen = "Gridwell";
inline constexpr const char* kBrandShortAcc = "Gridwell";
inline constexpr const char* kBrandTagline =
    "Таблицы значений 1С, Excel, CSV, JSON и Parquet — чтение и запись в одном сервисе.";
inline constexpr const char* kBrandDisclaimer = "Сервис не является продуктом фирмы «1С».";
inline constexpr const char* kThemeKey = "mirot-theme";

using TemplateData = kainjow::mustache::data;

// JSON values as template data (numbers as their text, null as false).
TemplateData template_data_from_json(const nlohmann::json& j);

struct PageSet {
  std::string name;
  std::map<std::string, std::string> templates;  // name → text
};

// The sets, parsed on first use; an error names the template that does not parse.
Result<const PageSet*> site_page_set();
Result<const PageSet*> gateway_page_set();
// The account and administration pages. No route of this gateway serves them; the set holds
// the page frame, the pager and the password page an administrator uses.
Result<const PageSet*> admin_page_set();

// Renders the named template of the set: 200 HTML, or 500 "template render failed" (logged).
http::Response render_template_buffer(http::Request& req, const PageSet& set, const std::string& name,
                                    const TemplateData& data);
// The text alone; an error when the template is missing or fails.
Result<std::string> render_template(const PageSet& set, const std::string& name, const TemplateData& data);

}  // namespace gw::web
