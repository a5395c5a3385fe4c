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
#include "web/web_deps.h"

namespace gw::web {

struct SiteUserInfo {
  int64_t ID = 0;
  std::string Username, Email, APIToken, Role, Locale, timezone;
  bool email_confirmed = false;
  std::string created_at;
};

struct SiteQA {
  std::string Question, Answer, LinkText, link_href;
};

struct SitePageData {
  std::string title;
  std::string flash;
  std::string Error;
  std::optional<SiteUserInfo> current_user;
  int64_t admin_tickets_new_count = 0;
  std::string badge;
  std::string csrf_token;
  int64_t unread_notification_count = 0;
  std::string telegram_channel_url;
  std::string meta_description;
  std::string canonical_url;
  std::string og_image_url;
  bool no_index = false;
  std::vector<SiteQA> FAQ;
  std::string FAQJSON;
  std::string version;
  bool admin_ui_enabled = false;
  bool analysis_enabled = false;
};

// server.public_url without trailing "/", else http(s):// + host.
std::string public_base_url(const WebSettings& settings, const std::string& host);
std::string site_canonical_url(const WebSettings& settings, const http::Request& req);
// schema.org FAQPage JSON, script-safe ("<", ">", "&" escaped); "" for an empty list.
std::string faq_json(const std::vector<SiteQA>& list);
// A query text trimmed and cut to 300 code points (then "…").
std::string shortened_query_text(const std::string& value);

SitePageData public_site_data(const WebDeps& s, http::Request& req, const std::string& title);
SitePageData local_demo_data(const WebDeps& s, http::Request& req);
TemplateData to_template_data(const SitePageData& d);

// GET /test-page.
http::Response handle_test_page(const WebDeps& s, http::Request& req);

}  // namespace gw::web
