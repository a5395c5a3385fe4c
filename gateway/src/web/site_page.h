// The record handed to the public page templates (sitePageData) and the demo page (/test-page)
// built from it: title, canonical address, the signed-in user if any, the CSRF token, flash and
// error texts from the query, and the FAQ with its schema.org JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/types.h"
#include "web/templates.h"

namespace gw::app {
struct Server;
}

namespace gw::web {

struct SiteUserInfo {
  int64_t ID = 0;
  std::string Username, Email, APIToken, Role, Locale, Timezone;
  bool EmailConfirmed = false;
  std::string CreatedAt;
};

struct SiteQA {
  std::string Question, Answer, LinkText, LinkHref;
};

struct SitePageData {
  std::string Title;
  std::string Flash;
  std::string Error;
  std::optional<SiteUserInfo> CurrentUser;
  int64_t AdminTicketsNewCount = 0;
  std::string Badge;
  std::string CSRFToken;
  int64_t UnreadNotificationCount = 0;
  std::string TelegramChannelURL;
  std::string MetaDescription;
  std::string CanonicalURL;
  std::string OGImageURL;
  bool NoIndex = false;
  std::vector<SiteQA> FAQ;
  std::string FAQJSON;
  std::string Version;
  bool AdminUIEnabled = false;
  bool AnalysisEnabled = false;
};

// server.public_url without trailing "/", else http(s):// + host.
std::string PublicBaseURL(const std::string& host);
std::string siteCanonicalURL(const http::Request& req);
// schema.org FAQPage JSON, script-safe ("<", ">", "&" escaped); "" for an empty list.
std::string faqJSON(const std::vector<SiteQA>& list);
// A query text trimmed and cut to 300 code points (then "…").
std::string shortenedQueryText(const std::string& value);

SitePageData publicSiteData(app::Server& s, http::Request& req, const std::string& title);
SitePageData localDemoData(app::Server& s, http::Request& req);
TemplateData toTemplateData(const SitePageData& d);

// GET /test-page.
http::Response HandleTestPage(app::Server& s, http::Request& req);

}  // namespace gw::web
