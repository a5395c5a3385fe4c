// Price, time, pager and class functions of the page templates, and the tolerant log-entry decoding.
#include <gtest/gtest.h>

#include "test_support.h"
#include "web/template_funcs.h"
#include "web/templates.h"

using namespace gw::web;

namespace {
Time at(int64_t secs) { return Time(std::chrono::seconds(secs)); }
// The no-break space and the true minus sign look like a space and a hyphen in an editor, so they
// are named here and not typed into the expected texts.
const std::string kNb = "\u00A0";
const std::string kMinus = "\u2212";
}  // namespace

TEST(TemplateFuncs, MoneyTexts) {
  struct Case {
    std::string got, want;
  };
  // Amounts are in hundredths: 150005 is 1500 and 05, and a zero fraction is left out. A zero
  // price is the word for free whatever the period, an unknown period such as "week" falls back to
  // the monthly suffix, and the case of a known currency code does not matter.
  const Case cases[] = {
      {format_rubles(150000), "1" + kNb + "500 ₽"},
      {format_rubles(150005), "1" + kNb + "500,05 ₽"},
      {format_rubles(-150005), kMinus + "1" + kNb + "500,05 ₽"},
      {format_rubles(-50), kMinus + "0,50 ₽"},
      {format_rubles(-150000), kMinus + "1" + kNb + "500 ₽"},
      {format_thousands(1234567), "1" + kNb + "234" + kNb + "567"},
      {format_thousands(-1500), kMinus + "1" + kNb + "500"},
      {format_thousands(999), "999"},
      {format_plan_price(0, "RUB", "year"), "Бесплатно"},
      {format_plan_price(99000, "RUB", "quarter"), "990 ₽ /квартал"},
      {format_plan_price(99000, "rub", "week"), "990 ₽ /мес"},
      {format_plan_price(1999, "USD", "year"), "$19.99 /год"},
      {format_plan_price_value(1999, "USD"), "$19.99"},
      {format_price_currency(150000, "rub"), "₽1500"},
      {format_price_currency(150, "EUR"), "€2"},  // 1.5 → even neighbour 2
      {format_price_currency(250, "EUR"), "€2"},  // 2.5 → 2
      {format_price_currency(0, "EUR"), "Бесплатно"},
      {currency_symbol("rub"), "₽"},
      {currency_symbol("chf"), "chf"},
      {format_rub_amount(150050), "1500.50"},
      {format_price(0), "Бесплатно"},
      {format_percent(12.5), "12.5%"},
      {round4(1.5), "1.5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TemplateFuncs, TimesDurationsAndClasses) {
  // 2026-03-05 11:07:09 UTC is 14:07:09 in the cabinet zone (UTC+3).
  Time t = at(1772708829);
  EXPECT_EQ(format_time(t), "2026-03-05 14:07:09");
  EXPECT_EQ(format_date_only(t), "05.03.2026");
  EXPECT_EQ(format_date_input(t), "2026-03-05");
  // This one stays in UTC, 11:07, while `format_time` above shifts the same moment by three hours
  // to 14:07.
  EXPECT_EQ(format_date_time_local(t), "2026-03-05T11:07");
  EXPECT_EQ(format_time(Time{}), "");
  // Only whole days count: 49 hours are two days and one hour, so 2. A moment already past gives
  // 0, not a negative number.
  EXPECT_EQ(days_until(at(1000 + 49 * 3600), at(1000)), 2);
  EXPECT_EQ(days_until(at(10), at(1000)), 0);
  // 25 of 100 hours have gone, so 25. A period of no length counts as finished, with no division
  // by zero, and a time before the start gives 0.
  EXPECT_EQ(subscription_period_percent(at(1000), at(1000 + 100 * 3600), at(1000 + 25 * 3600)), 25);
  EXPECT_EQ(subscription_period_percent(at(1000), at(1000), at(5000)), 100);
  EXPECT_EQ(subscription_period_percent(at(1000), at(1000 + 3600), at(1)), 0);
  EXPECT_EQ(format_duration(999), "999 мс");
  EXPECT_EQ(format_duration(1000), "1.00 с");
  EXPECT_EQ(format_duration(1500), "1.50 с");
  // Twelve characters or fewer are hidden completely. From thirteen on the first six and last four
  // show, which here leaves "789" hidden.
  EXPECT_EQ(mask_key("123456789012"), "****");
  EXPECT_EQ(mask_key("1234567890123"), "123456****0123");
  // The two class functions treat the same capitalised word differently, so one cannot stand in
  // for the other.
  EXPECT_EQ(status_badge_class("Completed"), "bg-success");
  EXPECT_EQ(status_class("Completed"), "status-pending");
  EXPECT_EQ(status_badge_class("cancelled"), "bg-secondary");
  EXPECT_EQ(pager_href("", "", "", 3), "?page=3");
  // The order in the link is the third argument, then the page number, then the first argument. An
  // empty parameter name becomes "page", as the line above shows.
  EXPECT_EQ(pager_href("q=x", "rpage", "tab=pay", 2), "?tab=pay&rpage=2&q=x");
  EXPECT_EQ(iso_date("2026-03-05"), "05.03.2026");
  // Text that is not in the exact padded form is returned unchanged.
  EXPECT_EQ(iso_date("2026-3-5"), "2026-3-5");
  // The stage name is matched without regard to case, and the spaces around the rest are cut; a
  // prefix naming another stage stays.
  EXPECT_EQ(trim_stage_prefix("Read", "read:  loaded 5 rows "), "loaded 5 rows");
  EXPECT_EQ(trim_stage_prefix("Read", "write: x"), "write: x");
  EXPECT_EQ(admin_category("pin_codes"), "saas");
  EXPECT_EQ(admin_category("audit"), "system");
  EXPECT_EQ(admin_category("other"), "other");
  EXPECT_EQ(seq(0).size(), 0u);
  EXPECT_EQ(seq(3), (std::vector<int64_t>{1, 2, 3}));
}

TEST(TemplateFuncs, PagerLinks) {
  auto render = [](int64_t page, int64_t total) {
    Pagination p;
    p.page = page;
    p.TotalPages = total;
    std::string out;
    // The 2 is the number of neighbours kept on each side of the current page.
    for (const auto& l : p.compute_page_links(2)) {
      out += l.is_ellipsis ? std::string("…") : std::to_string(l.page) + (l.is_active ? "*" : "");
      out += ' ';
    }
    return out;
  };
  EXPECT_EQ(render(1, 1), "");
  // Nine pages are listed in full. With ten, page 5 keeps 3 to 7 plus the two ends, and each gap
  // becomes an ellipsis.
  EXPECT_EQ(render(4, 9), "1 2 3 4* 5 6 7 8 9 ");
  EXPECT_EQ(render(5, 10), "1 … 3 4 5* 6 7 … 10 ");
  EXPECT_EQ(render(1, 10), "1* 2 3 … 10 ");
  EXPECT_EQ(render(10, 10), "1 … 8 9 10* ");
}

TEST(TemplateFuncs, LogEntryTimestamps) {
  // The result is used without a check, so a timestamp that cannot be read must still give an
  // entry, with its time at zero.
  auto ts = [](const std::string& json) { return decode_log_entry(json)->ts.time_since_epoch(); };
  using std::chrono::milliseconds;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":1700000000.5})")).count(), 1700000000500);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-14 22:13:20"})")).count(), 1700000000000);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-14 22:13:20.25"})")).count(), 1700000000250);
  // 01:13:20 at +03:00 is 22:13:20 UTC on the day before, the same moment as the text without a
  // zone, which is read as UTC.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ts(R"({"ts":"2023-11-15T01:13:20+03:00"})")).count(), 1700000000000);
  EXPECT_EQ(ts(R"({"ts":"14.11.2023"})").count(), 0);
  EXPECT_EQ(ts(R"({"ts":true})").count(), 0);
  auto e = decode_log_entry(R"({"level":"WARN","msg":"m"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->level, "WARN");
  EXPECT_EQ(e->Msg, "m");
  EXPECT_FALSE(decode_log_entry("{not json").ok());
}

TEST(TemplateFuncs, MailSettingsComeFromTheConfiguration) {
  // The host comes from the first map under its dotted key, the port from the second as text, and
  // it must arrive as a number.
  gwtest::reset_config({{"smtp.host", gw::config::Value(std::string("mail.local"))}}, {{"SMTP_PORT", "2525"}});
  MailService m = new_mail_service();
  EXPECT_EQ(m.host, "mail.local");
  EXPECT_EQ(m.port, 2525);
  EXPECT_EQ(m.timeout, std::chrono::milliseconds(3000));
  EXPECT_FALSE(m.insecure_skip_verify);
  // The configuration is shared by the whole process, so it is put back before other tests run.
  gwtest::reset_config();
}

TEST(TemplateFuncs, AdminPagerRendersWithItsLinks) {
  auto set = admin_page_set();
  ASSERT_TRUE(set.ok()) << set.error().message();
  Pagination p;
  p.page = 5;
  p.TotalPages = 10;
  // The neighbours are filled in by hand, because the view below is given a ready pagination.
  p.has_prev = p.HasNext = true;
  p.prev_page = 4;
  p.NextPage = 6;
  // The query already contains something that looks like an entity. Its ampersand must still be
  // escaped, so "&amp" appears in the link as "&amp;amp".
  auto html = render_template(**set, "pagination", template_data_from_json(pagination_view(p, 2, "q=a&amp", "", "tab=x")));
  ASSERT_TRUE(html.ok()) << html.error().message();
  EXPECT_NE(html->find(R"(href="?tab=x&amp;page=4&amp;q=a&amp;amp">‹)"), std::string::npos) << *html;
  EXPECT_NE(html->find(R"(page-item active"><a class="page-link" href="?tab=x&amp;page=5&amp;q=a&amp;amp">5<)"), std::string::npos);
  size_t ellipses = 0;
  // Page 5 of 10 leaves a gap on both sides, hence two. Moving on by one byte is enough, since the
  // character cannot match from its own middle.
  for (size_t at = html->find("…"); at != std::string::npos; at = html->find("…", at + 1)) ++ellipses;
  EXPECT_EQ(ellipses, 2u);
  Pagination one;
  one.TotalPages = 1;
  // A single page renders no navigation at all, not an empty one.
  EXPECT_EQ(render_template(**set, "pagination", template_data_from_json(pagination_view(one, 2, "", "", "")))->find("<nav"),
            std::string::npos);
  auto pwd = render_template(**set, "admin_user_password", template_data_from_json({{"Username", "<b>"}, {"CSRFToken", "t"}}));
  ASSERT_TRUE(pwd.ok());
  EXPECT_NE(pwd->find("&lt;b&gt;"), std::string::npos) << "values are HTML-escaped";
}
