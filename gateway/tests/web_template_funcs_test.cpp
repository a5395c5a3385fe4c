// Price, time, pager and class functions of the page templates, and the tolerant log-entry decoding.
#include <gtest/gtest.h>

#include "test_support.h"
#include "web/template_funcs.h"
#include "web/templates.h"

using namespace gw::web;

namespace {
Time at(int64_t secs) { return Time(std::chrono::seconds(secs)); }
const std::string kNb = "\u00A0";
const std::string kMinus = "\u2212";
}  // namespace

TEST(TemplateFuncs, MoneyTexts) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {formatRubles(150000), "1" + kNb + "500 ₽"},
      {formatRubles(150005), "1" + kNb + "500,05 ₽"},
      {formatRubles(-150005), kMinus + "1" + kNb + "500,05 ₽"},
      {formatRubles(-50), kMinus + "0,50 ₽"},
      {formatRubles(-150000), kMinus + "1" + kNb + "500 ₽"},
      {formatThousands(1234567), "1" + kNb + "234" + kNb + "567"},
      {formatThousands(-1500), kMinus + "1" + kNb + "500"},
      {formatThousands(999), "999"},
      {formatPlanPrice(0, "RUB", "year"), "Бесплатно"},
      {formatPlanPrice(99000, "RUB", "quarter"), "990 ₽ /квартал"},
      {formatPlanPrice(99000, "rub", "week"), "990 ₽ /мес"},
      {formatPlanPrice(1999, "USD", "year"), "$19.99 /год"},
      {formatPlanPriceValue(1999, "USD"), "$19.99"},
      {formatPriceCurrency(150000, "rub"), "₽1500"},
      {formatPriceCurrency(150, "EUR"), "€2"},  // 1.5 → even neighbour 2
      {formatPriceCurrency(250, "EUR"), "€2"},  // 2.5 → 2
      {formatPriceCurrency(0, "EUR"), "Бесплатно"},
      {currencySymbol("rub"), "₽"},
      {currencySymbol("chf"), "chf"},
      {formatRubAmount(150050), "1500.50"},
      {formatPrice(0), "Бесплатно"},
      {formatPercent(12.5), "12.5%"},
      {round4(1.5), "1.5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TemplateFuncs, TimesDurationsAndClasses) {
  // 2026-03-05 11:07:09 UTC is 14:07:09 in the cabinet zone (UTC+3).
  Time t = at(1772708829);
  EXPECT_EQ(formatTime(t), "2026-03-05 14:07:09");
  EXPECT_EQ(formatDateOnly(t), "05.03.2026");
  EXPECT_EQ(formatDateInput(t), "2026-03-05");
  EXPECT_EQ(formatDateTimeLocal(t), "2026-03-05T11:07");
  EXPECT_EQ(formatTime(Time{}), "");
  EXPECT_EQ(daysUntil(at(1000 + 49 * 3600), at(1000)), 2);
  EXPECT_EQ(daysUntil(at(10), at(1000)), 0);
  EXPECT_EQ(subscriptionPeriodPercent(at(1000), at(1000 + 100 * 3600), at(1000 + 25 * 3600)), 25);
  EXPECT_EQ(subscriptionPeriodPercent(at(1000), at(1000), at(5000)), 100);
  EXPECT_EQ(subscriptionPeriodPercent(at(1000), at(1000 + 3600), at(1)), 0);
  EXPECT_EQ(formatDuration(999), "999 мс");
  EXPECT_EQ(formatDuration(1000), "1.00 с");
  EXPECT_EQ(formatDuration(1500), "1.50 с");
  EXPECT_EQ(maskKey("123456789012"), "****");
  EXPECT_EQ(maskKey("1234567890123"), "123456****0123");
  EXPECT_EQ(statusBadgeClass("Completed"), "bg-success");
  EXPECT_EQ(statusClass("Completed"), "status-pending");
  EXPECT_EQ(statusBadgeClass("cancelled"), "bg-secondary");
  EXPECT_EQ(pagerHref("", "", "", 3), "?page=3");
  EXPECT_EQ(pagerHref("q=x", "rpage", "tab=pay", 2), "?tab=pay&rpage=2&q=x");
  EXPECT_EQ(isoDate("2026-03-05"), "05.03.2026");
  EXPECT_EQ(isoDate("2026-3-5"), "2026-3-5");
  EXPECT_EQ(trimStagePrefix("Read", "read:  loaded 5 rows "), "loaded 5 rows");
  EXPECT_EQ(trimStagePrefix("Read", "write: x"), "write: x");
  EXPECT_EQ(adminCategory("pin_codes"), "saas");
  EXPECT_EQ(adminCategory("audit"), "system");
  EXPECT_EQ(adminCategory("other"), "other");
  EXPECT_EQ(seq(0).size(), 0u);
  EXPECT_EQ(seq(3), (std::vector<int64_t>{1, 2, 3}));
}

TEST(TemplateFuncs, PagerLinks) {
  auto render = [](int64_t page, int64_t total) {
    Pagination p;
    p.Page = page;
    p.TotalPages = total;
    std::string out;
    for (const auto& l : p.ComputePageLinks(2)) {
      out += l.IsEllipsis ? std::string("…") : std::to_string(l.Page) + (l.IsActive ? "*" : "");
      out += ' ';
    }
    return out;
  };
  EXPECT_EQ(render(1, 1), "");
  EXPECT_EQ(render(4, 9), "1 2 3 4* 5 6 7 8 9 ");
  EXPECT_EQ(render(5, 10), "1 … 3 4 5* 6 7 … 10 ");
  EXPECT_EQ(render(1, 10), "1* 2 3 … 10 ");
  EXPECT_EQ(render(10, 10), "1 … 8 9 10* ");
}

TEST(TemplateFuncs, LogEntryTimestamps) {
  auto ts = [](const std::string& json) { return decodeLogEntry(json)->Ts.time_since_epoch(); };
  using std::chrono::milliseconds;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":1700000000.5})")).count(), 1700000000500);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-14 22:13:20"})")).count(), 1700000000000);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-14 22:13:20.25"})")).count(), 1700000000250);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-15T01:13:20+03:00"})")).count(), 1700000000000);
  EXPECT_EQ(ts(R"({"ts":"14.11.2023"})").count(), 0);
  EXPECT_EQ(ts(R"({"ts":true})").count(), 0);
  auto e = decodeLogEntry(R"({"level":"WARN","msg":"m"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Level, "WARN");
  EXPECT_EQ(e->Msg, "m");
  EXPECT_FALSE(decodeLogEntry("{not json").ok());
}

TEST(TemplateFuncs, MailSettingsComeFromTheConfiguration) {
  gwtest::reset_config({{"smtp.host", gw::config::Value(std::string("mail.local"))}}, {{"SMTP_PORT", "2525"}});
  MailService m = NewMailService();
  EXPECT_EQ(m.Host, "mail.local");
  EXPECT_EQ(m.Port, 2525);
  EXPECT_EQ(m.Timeout, std::chrono::milliseconds(3000));
  EXPECT_FALSE(m.InsecureSkipVerify);
  gwtest::reset_config();
}

TEST(TemplateFuncs, AdminPagerRendersWithItsLinks) {
  auto set = adminPageSet();
  ASSERT_TRUE(set.ok()) << set.error().message();
  Pagination p;
  p.Page = 5;
  p.TotalPages = 10;
  p.HasPrev = p.HasNext = true;
  p.PrevPage = 4;
  p.NextPage = 6;
  auto html = renderTemplate(**set, "pagination", templateDataFromJson(paginationView(p, 2, "q=a&amp", "", "tab=x")));
  ASSERT_TRUE(html.ok()) << html.error().message();
  EXPECT_NE(html->find(R"(href="?tab=x&amp;page=4&amp;q=a&amp;amp">‹)"), std::string::npos) << *html;
  EXPECT_NE(html->find(R"(page-item active"><a class="page-link" href="?tab=x&amp;page=5&amp;q=a&amp;amp">5<)"), std::string::npos);
  size_t ellipses = 0;
  for (size_t at = html->find("…"); at != std::string::npos; at = html->find("…", at + 1)) ++ellipses;
  EXPECT_EQ(ellipses, 2u);
  Pagination one;
  one.TotalPages = 1;
  EXPECT_EQ(renderTemplate(**set, "pagination", templateDataFromJson(paginationView(one, 2, "", "", "")))->find("<nav"),
            std::string::npos);
  auto pwd = renderTemplate(**set, "admin_user_password", templateDataFromJson({{"Username", "<b>"}, {"CSRFToken", "t"}}));
  ASSERT_TRUE(pwd.ok());
  EXPECT_NE(pwd->find("&lt;b&gt;"), std::string::npos) << "values are HTML-escaped";
}
