#include "web/site_page.h"

#include <nlohmann/json.hpp>

#include "app/server.h"
#include "config/config.h"

namespace gw::web {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool pathIsPrivate(const std::string& path) {
  for (const char* p : {"/login", "/register", "/confirm-email", "/reset-password", "/user", "/billing", "/support",
                        "/admin", "/mock"}) {
    std::string pre = p;
    if (path == pre || path.rfind(pre + "/", 0) == 0) return true;
  }
  return false;
}

const std::vector<SiteQA>& demoFAQ() {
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

std::string PublicBaseURL(const std::string& host) {
  auto& c = config::cfg();
  std::string pub = c.get_string("server.public_url");
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  if (!pub.empty()) return pub;
  return (c.get_bool("server.use_tls") ? "https://" : "http://") + host;
}

std::string siteCanonicalURL(const http::Request& req) {
  return PublicBaseURL(req.header("Host")) + (req.path.empty() ? std::string("/") : req.path);
}

std::string faqJSON(const std::vector<SiteQA>& list) {
  if (list.empty()) return {};
  nlohmann::json entities = nlohmann::json::array();
  for (const auto& qa : list) {
    std::string answer = qa.Answer;
    if (!qa.LinkText.empty()) {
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

std::string shortenedQueryText(const std::string& value) {
  std::string t = trimSpace(value);
  size_t points = 0, i = 0;
  while (i < t.size()) {
    if (points == 300) return t.substr(0, i) + "…";
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++points;
  }
  return t;
}

SitePageData publicSiteData(app::Server& s, http::Request& req, const std::string& title) {
  SitePageData d;
  d.Title = title;
  d.Badge = "Site";
  d.CanonicalURL = siteCanonicalURL(req);
  d.NoIndex = pathIsPrivate(req.path);
  d.OGImageURL = "/static/common/img/og-cover.png";
  d.AnalysisEnabled = false;
  auto user = s.getCurrentUser(req);
  if (user.ok()) {
    SiteUserInfo u;
    u.ID = user->id;
    u.Username = user->username;
    u.Email = user->email;
    u.APIToken = user->api_token;
    u.Role = user->role;
    u.Locale = user->locale;
    u.Timezone = user->timezone;
    u.EmailConfirmed = user->email_confirmed;
    u.CreatedAt = user->created_at;
    d.CurrentUser = u;
  }
  d.CSRFToken = app::csrfToken(req);
  d.TelegramChannelURL = config::cfg().get_string("app.telegram_channel_url");
  d.Error = shortenedQueryText(req.query_param("error"));
  d.Flash = shortenedQueryText(req.query_param("ok"));
  // No ticket store or notification service exists in this gateway: both counters stay 0.
  return d;
}

SitePageData localDemoData(app::Server& s, http::Request& req) {
  SitePageData d = publicSiteData(s, req, "Демо-конвертация Excel в 1С");
  d.MetaDescription =
      "Загрузите XLSX или CSV и сразу увидите результат в таблице значений 1С, 1C JSON, JSON, CSV или XML — без "
      "установки и настройки.";
  d.Version = app::kVersion;
  d.AdminUIEnabled = false;
  d.FAQ = demoFAQ();
  d.FAQJSON = faqJSON(d.FAQ);
  return d;
}

TemplateData toTemplateData(const SitePageData& d) {
  namespace mu = kainjow::mustache;
  mu::data t;
  // Texts that templates test as sections are left out when empty (an empty text counts as true).
  auto setText = [](mu::data& o, const std::string& k, const std::string& v) {
    if (!v.empty()) o.set(k, v);
  };
  t.set("Title", d.Title);
  setText(t, "Flash", d.Flash);
  setText(t, "Error", d.Error);
  if (d.CurrentUser) {
    mu::data u;
    u.set("ID", std::to_string(d.CurrentUser->ID));
    u.set("Username", d.CurrentUser->Username);
    u.set("Email", d.CurrentUser->Email);
    u.set("Role", d.CurrentUser->Role);
    t.set("CurrentUser", u);
  } else {
    t.set("CurrentUser", false);
  }
  t.set("AdminTicketsNewCount", std::to_string(d.AdminTicketsNewCount));
  t.set("Badge", d.Badge);
  t.set("CSRFToken", d.CSRFToken);
  t.set("UnreadNotificationCount", std::to_string(d.UnreadNotificationCount));
  setText(t, "TelegramChannelURL", d.TelegramChannelURL);
  setText(t, "MetaDescription", d.MetaDescription);
  t.set("CanonicalURL", d.CanonicalURL);
  t.set("OGImageURL", d.OGImageURL);
  t.set("NoIndex", d.NoIndex);
  mu::data faq{mu::data::type::list};
  for (const auto& qa : d.FAQ) {
    mu::data e;
    e.set("Question", qa.Question);
    e.set("Answer", qa.Answer);
    setText(e, "LinkText", qa.LinkText);
    setText(e, "LinkHref", qa.LinkHref);
    faq.push_back(e);
  }
  t.set("FAQ", faq);
  t.set("HasFAQ", !d.FAQ.empty());
  setText(t, "FAQJSON", d.FAQJSON);
  t.set("Version", d.Version);
  t.set("AdminUIEnabled", d.AdminUIEnabled);
  t.set("AnalysisEnabled", d.AnalysisEnabled);
  return t;
}

http::Response HandleTestPage(app::Server& s, http::Request& req) {
  SitePageData d = localDemoData(s, req);
  auto set = gatewayPageSet();
  if (!set.ok()) return http::Response::message(500, "template render failed");
  return renderTemplateBuffer(req, **set, "site_demo", toTemplateData(d));
}

}  // namespace gw::web
