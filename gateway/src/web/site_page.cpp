/*
 * Builds the demo page from request, settings and signed-in user. The data passes through three
 * stages: a record common to public pages, the demo page's own texts and FAQ laid over it, and a
 * conversion to mustache values that the "site_demo" template renders. The record is built anew
 * for each request; the FAQ list is the one thing kept between requests. A missing user is no
 * error here, whereas an unavailable template set gives status 500.
 */
#include "web/site_page.h"

#include <nlohmann/json.hpp>

#include "app/server.h"
#include "base/build_info.h"

namespace gw::web {

namespace {

// A text of whitespace alone gives "". Otherwise b and e are the first and last kept positions,
// hence the + 1: "  ab " has b = 2 and e = 3, so two bytes are taken.
std::string trim_space(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool path_is_private(const std::string& path) {
  for (const char* p : {"/login", "/register", "/confirm-email", "/reset-password", "/user", "/billing", "/support",
                        "/admin", "/mock"}) {
    std::string pre = p;
    // A prefix counts only when the path ends there or goes on with a slash: "/user" and
    // "/user/keys" match, "/users" does not.
    if (path == pre || path.rfind(pre + "/", 0) == 0) return true;
  }
  return false;
}

const std::vector<SiteQA>& demo_faq() {
  static const std::vector<SiteQA> faq = {
      {"Что можно проверить в демо?",
       "Как шлюз находит строку шапки, определяет типы колонок и что получается в таблице значений 1С или JSON — на "
       "вашем реальном файле. Правила разбора и форматы те же, что в рабочем API.",
       "", ""},
      {"Что делает кнопка «Получить рекомендуемую конфигурацию»?",
       "Шлюз читает файл, находит шапку и типы колонок и предлагает готовую конфигурацию разбора (x-job-options). "
       "Кнопка «Подставить» переносит её в редактор слева, «Копировать» кладёт в буфер обмена — такую же строку можно "
       "передать в заголовке X-Job-Options своего запроса к API.",
       "", ""},
      {"Что делают кнопки над редактором конфигурации?",
       "«Форматировать» расставляет отступы в JSON, «Сбросить» возвращает конфигурацию по умолчанию, «Валидировать» "
       "проверяет, что JSON корректен и в нём есть обязательные блоки job, read и write. Конфигурация уходит в запрос "
       "как есть.",
       "", ""},
      {"Какие форматы принимаются и что получается на выходе?",
       "На входе: XLSX, XLSM, XLSB, XLS, CSV, JSON, JSONL/NDJSON, ODS и Parquet. На выходе: таблица значений 1С (TXT), "
       "1C JSON, JSON, CSV и XML — переключаются на панели «Результат», там же предпросмотр первых строк, лог разбора и "
       "сама конфигурация.",
       "", ""},
      {"Чем демо ограничено?",
       "Размером файла до 1 МБ и объёмом вывода: на чтение по умолчанию берётся 20 строк (в конфигурации можно поднять "
       "до 100). Полный результат на весь файл, пакетная обработка и асинхронный режим доступны через рабочий API — "
       "адреса и параметры в разделе API (/docs) и в документации (/docs-site/).",
       "", ""},
  };
  return faq;
}

}  // namespace

std::string public_base_url(const WebSettings& settings, const std::string& host) {
  std::string pub = settings.public_url;
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  // A configured address wins over the Host header and use_tls. One that is empty, or made of
  // slashes alone, has been reduced to "" by now and falls through to them.
  if (!pub.empty()) return pub;
  return (settings.use_tls ? "https://" : "http://") + host;
}

std::string site_canonical_url(const WebSettings& settings, const http::Request& req) {
  return public_base_url(settings, req.header("Host")) + (req.path.empty() ? std::string("/") : req.path);
}

// Builds the JSON as a tree and escapes the finished text, so quotes and control characters in the
// questions are already handled by the library when the script escapes are added.
std::string faq_json(const std::vector<SiteQA>& list) {
  if (list.empty()) return {};
  nlohmann::json entities = nlohmann::json::array();
  for (const auto& qa : list) {
    std::string answer = qa.Answer;
    if (!qa.LinkText.empty()) {
      // Trailing blanks go first so that exactly one space joins the link text: "See " with link
      // text "docs" becomes "See docs.". The link's address is not carried into the JSON.
      while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t' || answer.back() == '\n')) {
        answer.pop_back();
      }
      answer += " " + qa.LinkText + ".";
    }
    entities.push_back({{"@type", "Question"},
                        {"name", qa.Question},
                        {"acceptedAnswer", {{"@type", "Answer"}, {"text", answer}}}});
  }
  nlohmann::json doc = {{"@context", "https://schema.org"}, {"@type", "FAQPage"}, {"mainEntity", entities}};
  std::string text;
  // dump() throws on text that is not valid UTF-8. The result is then "", which to_template_data
  // leaves out, and the page renders without this block.
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    return {};
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string shortened_query_text(const std::string& value) {
  std::string t = trim_space(value);
  size_t points = 0, i = 0;
  while (i < t.size()) {
    // Checked only while bytes remain, so a text of exactly 300 code points comes back whole and
    // the ellipsis appears only when there is a 301st. The cut at i falls between characters.
    if (points == 300) return t.substr(0, i) + "…";
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The lead byte tells the length of a UTF-8 sequence: 0xD0 >> 5 is 6, so a Cyrillic letter
    // takes 2 bytes. A byte that fits no pattern counts as one, which keeps the loop moving on
    // malformed input.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++points;
  }
  return t;
}

SitePageData public_site_data(const WebDeps& s, http::Request& req, const std::string& title) {
  SitePageData d;
  d.title = title;
  d.badge = "Site";
  d.canonical_url = site_canonical_url(s.settings, req);
  d.no_index = path_is_private(req.path);
  d.og_image_url = "/static/common/img/og-cover.png";
  d.analysis_enabled = false;
  // A failed lookup means an anonymous visitor: current_user stays unset and the rest of the page
  // is filled in as usual.
  auto user = s.current_user(req);
  if (user.ok()) {
    SiteUserInfo u;
    u.ID = user->id;
    u.Username = user->username;
    u.Email = user->email;
    u.APIToken = user->api_token;
    u.Role = user->role;
    u.Locale = user->locale;
    u.timezone = user->timezone;
    u.email_confirmed = user->email_confirmed;
    u.created_at = user->created_at;
    d.current_user = u;
  }
  d.csrf_token = app::csrf_token(req);
  d.telegram_channel_url = s.settings.telegram_channel_url;
  d.Error = shortened_query_text(req.query_param("error"));
  d.flash = shortened_query_text(req.query_param("ok"));
  // No ticket store or notification service exists in this gateway: both counters stay 0.
  return d;
}

SitePageData local_demo_data(const WebDeps& s, http::Request& req) {
  SitePageData d = public_site_data(s, req, "Демо-конвертация Excel в 1С");
  d.meta_description =
      "Загрузите XLSX или CSV и сразу увидите результат в таблице значений 1С, 1C JSON, JSON, CSV или XML — без "
      "установки и настройки.";
  d.version = build_info::kVersion;
  d.admin_ui_enabled = false;
  d.FAQ = demo_faq();
  // Made from the same list that the page shows, so the visible answers and the structured data
  // cannot drift apart.
  d.FAQJSON = faq_json(d.FAQ);
  return d;
}

// The keys set here are the names the templates use, so renaming one means changing the templates
// too. The user's API token, locale, time zone and confirmation state stay in the record and are
// not handed to the templates.
TemplateData to_template_data(const SitePageData& d) {
  namespace mu = kainjow::mustache;
  mu::data t;
  // Texts that templates test as sections are left out when empty (an empty text counts as true).
  auto setText = [](mu::data& o, const std::string& k, const std::string& v) {
    if (!v.empty()) o.set(k, v);
  };
  t.set("Title", d.title);
  setText(t, "Flash", d.flash);
  setText(t, "Error", d.Error);
  if (d.current_user) {
    mu::data u;
    // Mustache data has no integer type, so numbers go in as text.
    u.set("ID", std::to_string(d.current_user->ID));
    u.set("Username", d.current_user->Username);
    u.set("Email", d.current_user->Email);
    u.set("Role", d.current_user->Role);
    t.set("CurrentUser", u);
  } else {
    // An explicit false makes a CurrentUser section render nothing and its inverted section
    // render.
    t.set("CurrentUser", false);
  }
  t.set("AdminTicketsNewCount", std::to_string(d.admin_tickets_new_count));
  t.set("Badge", d.badge);
  t.set("CSRFToken", d.csrf_token);
  t.set("UnreadNotificationCount", std::to_string(d.unread_notification_count));
  setText(t, "TelegramChannelURL", d.telegram_channel_url);
  setText(t, "MetaDescription", d.meta_description);
  t.set("CanonicalURL", d.canonical_url);
  t.set("OGImageURL", d.og_image_url);
  t.set("NoIndex", d.no_index);
  mu::data faq{mu::data::type::list};
  for (const auto& qa : d.FAQ) {
    mu::data e;
    e.set("Question", qa.Question);
    e.set("Answer", qa.Answer);
    setText(e, "LinkText", qa.LinkText);
    setText(e, "LinkHref", qa.link_href);
    faq.push_back(e);
  }
  t.set("FAQ", faq);
  // A section over the FAQ list repeats for each entry; this flag lets a template test for the
  // list once.
  t.set("HasFAQ", !d.FAQ.empty());
  setText(t, "FAQJSON", d.FAQJSON);
  t.set("Version", d.version);
  t.set("AdminUIEnabled", d.admin_ui_enabled);
  t.set("AnalysisEnabled", d.analysis_enabled);
  return t;
}

http::Response handle_test_page(const WebDeps& s, http::Request& req) {
  SitePageData d = local_demo_data(s, req);
  auto set = gateway_page_set();
  if (!set.ok()) return http::Response::message(500, "template render failed");
  return render_template_buffer(req, **set, "site_demo", to_template_data(d));
}

}  // namespace gw::web
