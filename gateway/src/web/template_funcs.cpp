/*
 * Turns raw values (times, amounts in minor units, status words, page numbers, log lines) into the
 * texts, CSS classes and JSON that pages show. The time formatters shift a time by an offset in
 * civil; those for the cabinet zone take an offset read once from the zone file, the only state
 * kept between calls. Price functions build on one another down to format_thousands and
 * currency_symbol, and pagination_view joins compute_page_links with pager_href. Unknown input
 * falls back to a default or to itself, while decode_log_entry reports text that is not JSON. The
 * functions can be called in any order.
 */
#include "web/template_funcs.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>


namespace gw::web {

namespace {

// Works byte by byte, so the length never changes; trim_stage_prefix relies on that. The cast
// matters because tolower is undefined for the negative values a plain char may hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The epoch itself doubles as "not set", so 1970-01-01 00:00:00 UTC cannot be shown as a time.
bool is_zero(Time t) { return t.time_since_epoch().count() == 0; }

// The cabinet zone's offset from UTC, from the POSIX rule at the end of the zone file
// ("MSK-3": three hours east). The zone has had no daylight time since 2014; a missing or
// unreadable file means UTC.
int cabinet_offset_minutes() {
  // Initialized once, even with concurrent first callers, so a changed zone file is noticed only
  // after a restart.
  static const int offset = [] {
    std::ifstream in("/usr/share/zoneinfo/Europe/Moscow", std::ios::binary);
    if (!in) return 0;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The rule is the last line of the file, enclosed by newlines. The search starts before the
    // final newline to find the one that opens the line, and the substr below drops both.
    if (data.size() < 2 || data.back() != '\n') return 0;
    size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos) return 0;
    std::string rule = data.substr(start + 1, data.size() - start - 2);
    size_t i = 0;
    // A zone name that is not purely letters is written in angle brackets, as in "<+03>-3". It
    // must be skipped whole, or its own "+03" would be read as the offset.
    if (i < rule.size() && rule[i] == '<') {
      i = rule.find('>');
      if (i == std::string::npos) return 0;
      ++i;
    } else {
      while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) ++i;
    }
    // An offset without a sign counts as positive, which in POSIX means west. "MSK-3" gives sign
    // -1 and h 3, so the result is -(-1) * 180 = 180 minutes.
    int sign = 1;
    if (i < rule.size() && (rule[i] == '+' || rule[i] == '-')) {
      sign = rule[i] == '-' ? -1 : 1;
      ++i;
    }
    int h = 0, m = 0;
    while (i < rule.size() && std::isdigit(static_cast<unsigned char>(rule[i]))) h = h * 10 + (rule[i++] - '0');
    if (i < rule.size() && rule[i] == ':') {
      ++i;
      while (i < rule.size() && std::isdigit(static_cast<unsigned char>(rule[i]))) m = m * 10 + (rule[i++] - '0');
    }
    // POSIX offsets count west of Greenwich: "-3" is UTC+3.
    return -sign * (h * 60 + m);
  }();
  return offset;
}

// Adds the offset to the UTC seconds and splits the sum with gmtime_r, so the fields read as local
// time whatever the process's own time zone is. The time zone fields of the result do not describe
// the offset.
std::tm civil(Time t, int offset_minutes) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  secs += static_cast<int64_t>(offset_minutes) * 60;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// Round half to even, as the price texts do.
int64_t round_half_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

std::string format_time(Time t) {
  if (is_zero(t)) return {};
  std::tm tm = civil(t, cabinet_offset_minutes());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string format_date_only(Time t) {
  if (is_zero(t)) return {};
  std::tm tm = civil(t, cabinet_offset_minutes());
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// Uses the caller's offset, not the cabinet's. The year-month-day order is what an HTML date input
// accepts as its value.
std::string format_date_input(Time t, int utc_offset_minutes) {
  if (is_zero(t)) return {};
  std::tm tm = civil(t, utc_offset_minutes);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_date_time_local(Time t, int utc_offset_minutes) {
  if (is_zero(t)) return {};
  std::tm tm = civil(t, utc_offset_minutes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Counts full days only: 47 h 59 min is cut to 47 hours, then to 1 day. Anything under 24 hours
// gives 0, the same as a time that is past or not set.
int64_t days_until(Time t, Time now) {
  if (is_zero(t) || t <= now) return 0;
  return std::chrono::duration_cast<std::chrono::hours>(t - now).count() / 24;
}

// The share of the period already used, cut to a whole percent: 10 days into 30 gives 33. A
// missing or reversed period counts as fully used; a start still ahead gives a negative share,
// which the clamp turns into 0.
int64_t subscription_period_percent(Time start, Time end, Time now) {
  if (is_zero(start) || is_zero(end) || end <= start) return 100;
  double total = std::chrono::duration<double, std::ratio<3600>>(end - start).count();
  double elapsed = std::chrono::duration<double, std::ratio<3600>>(now - start).count();
  if (total <= 0) return 100;
  int64_t p = static_cast<int64_t>(elapsed / total * 100);
  return std::clamp<int64_t>(p, 0, 100);
}

std::string format_duration(double ms) {
  // The unit is chosen before rounding, so 999.6 prints as "1000 мс" while 1500 prints as "1.50
  // с".
  if (ms < 1000) return fmt::format("{:.0f} мс", ms);
  return fmt::format("{:.2f} с", ms / 1000);
}

// Matching ignores case, but an unknown code comes back exactly as it was passed.
std::string currency_symbol(const std::string& code) {
  std::string u = upper(code);
  if (u == "RUB") return "₽";
  if (u == "USD") return "$";
  if (u == "EUR") return "€";
  if (u == "GBP") return "£";
  return code;
}

std::string format_price_currency(int64_t minor, const std::string& currency) {
  if (minor == 0) return "Бесплатно";
  // Whole units only, with ties going to the even number: 250 minor units give 2 and 350 give 4.
  return currency_symbol(currency) + std::to_string(round_half_even(static_cast<double>(minor) / 100.0));
}

std::string format_plan_price_value(int64_t minor, const std::string& currency) {
  if (minor == 0) return "Бесплатно";
  // Whole rubles get grouping and a trailing sign: 199000 gives "1 990 ₽". Other amounts keep two
  // decimals behind the symbol, so 199050 gives "₽1990.50".
  if (minor % 100 == 0 && upper(currency) == "RUB") return format_rubles(minor);
  return currency_symbol(currency) + fmt::format("{:.2f}", static_cast<double>(minor) / 100.0);
}

std::string format_plan_price(int64_t minor, const std::string& currency, const std::string& period) {
  if (minor == 0) return "Бесплатно";
  // Any period other than "year" and "quarter", an empty one included, is shown as monthly.
  std::string suffix = period == "year" ? "/год" : period == "quarter" ? "/квартал" : "/мес";
  return format_plan_price_value(minor, currency) + " " + suffix;
}

std::string format_thousands(int64_t n) {
  // Adding 1 before negating keeps the smallest int64_t from overflowing, since its absolute value
  // fits only in the unsigned type.
  uint64_t a = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string digits = std::to_string(a);
  std::string out;
  int count = 0;
  // Builds the text from the last digit to the first, putting a no-break space in front of each
  // full group of three: 1234567 becomes "1 234 567". The count check avoids a trailing space.
  for (size_t i = digits.size(); i-- > 0;) {
    if (count && count % 3 == 0) out.insert(0, "\u00A0");
    out.insert(out.begin(), digits[i]);
    ++count;
  }
  return n < 0 ? "\u2212" + out : out;
}

std::string format_rubles(int64_t kopecks) {
  int64_t rubles = kopecks / 100;
  int64_t kop = std::llabs(kopecks % 100);
  if (kop == 0) return format_thousands(rubles) + " ₽";
  // The minus is written here because division drops it for amounts under one ruble: -50 gives
  // rubles 0 and kop 50, shown as "−0,50 ₽".
  if (kopecks < 0) return "\u2212" + format_thousands(std::llabs(rubles)) + fmt::format(",{:02} ₽", kop);
  return format_thousands(rubles) + fmt::format(",{:02} ₽", kop);
}

// Plain form with a dot, an ASCII minus and no grouping or currency sign: -123456 gives
// "-1234.56".
std::string format_rub_amount(int64_t kopecks) {
  std::string sign = kopecks < 0 ? "-" : "";
  uint64_t a = kopecks < 0 ? static_cast<uint64_t>(-(kopecks + 1)) + 1 : static_cast<uint64_t>(kopecks);
  return sign + fmt::format("{}.{:02}", a / 100, a % 100);
}

std::string format_price(int64_t kopecks) { return kopecks == 0 ? "Бесплатно" : format_rubles(kopecks); }
// The value is already in percent: 12.34 gives "12.3%".
std::string format_percent(double v) { return fmt::format("{:.1f}%", v); }
std::string round4(double v) { return fmt::format("{:.4f}", v); }

std::string iso_date(const std::string& s) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  // The length is tested first, which keeps the indexing in range. Only the shape is checked, not
  // whether the month and day exist; text of any other shape is returned unchanged.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(0, 4) && digits(5, 2) && digits(8, 2)) {
    return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4);
  }
  return s;
}

// Folds several sections into one menu group; a section not listed forms its own category.
std::string admin_category(const std::string& section) {
  if (section == "audit" || section == "converters") return "system";
  if (section == "tickets" || section == "analysis") return "support";
  for (const char* s : {"plans", "users", "history", "payments", "pin_codes", "subscriptions"}) {
    if (section == s) return "saas";
  }
  return section;
}

// Compares exactly, unlike status_badge_class, which lowers the case first.
std::string status_class(const std::string& s) {
  if (s == "error" || s == "failed") return "status-failed";
  if (s == "success" || s == "completed") return "status-completed";
  return "status-pending";
}

std::string status_badge_class(const std::string& s) {
  std::string l = lower(s);
  if (l == "demo" || l == "processing") return "bg-info text-dark";
  if (l == "error" || l == "failed") return "bg-danger";
  if (l == "queued") return "bg-primary";
  if (l == "pending") return "bg-warning text-dark";
  if (l == "success" || l == "completed") return "bg-success";
  return "bg-secondary";
}

std::string log_class(const std::string& level) {
  if (level == "WARN") return "log-warn";
  if (level == "ERROR") return "log-error";
  return "log-info";
}

// Removes a leading "stage:" whatever its case, then trims both ends: stage "parse" and "Parse:
// done " give "done". A message without the prefix is returned untouched, spaces included.
std::string trim_stage_prefix(const std::string& stage, const std::string& msg) {
  std::string prefix = lower(stage) + ":";
  if (lower(msg).rfind(prefix, 0) != 0) return msg;
  std::string rest = msg.substr(prefix.size());
  const char* ws = " \t\r\n";
  size_t b = rest.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return rest.substr(b, rest.find_last_not_of(ws) - b + 1);
}

std::string mask_key(const std::string& key) {
  // At 13 characters ten are shown and three hidden; shorter keys show nothing, not even their
  // length.
  if (key.size() > 12) return key.substr(0, 6) + "****" + key.substr(key.size() - 4);
  return "****";
}

// The pieces are joined as they are, so fixed and filter_query must already be URL-encoded and
// carry no leading "?" or "&". With "tab=logs", page 3 and "q=a" the result is
// "?tab=logs&page=3&q=a".
std::string pager_href(const std::string& filter_query, const std::string& page_param, const std::string& fixed, int64_t page) {
  std::vector<std::string> parts;
  if (!fixed.empty()) parts.push_back(fixed);
  parts.push_back((page_param.empty() ? std::string("page") : page_param) + "=" + std::to_string(page));
  if (!filter_query.empty()) parts.push_back(filter_query);
  std::string out = "?";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "&" : "") + parts[i];
  return out;
}

std::string ticket_status_class(const std::string& s) {
  if (s == "new") return "bg-info text-dark";
  if (s == "open") return "bg-primary";
  if (s == "answered") return "bg-success";
  return "bg-secondary";
}

std::string ticket_priority_class(const std::string& s) {
  if (s == "low") return "bg-success";
  if (s == "normal") return "bg-info text-dark";
  if (s == "high") return "bg-warning text-dark";
  if (s == "urgent") return "bg-danger";
  return "bg-secondary";
}

// Gives 1 to n for templates that can only loop over lists; zero or a negative n gives an empty
// list.
std::vector<int64_t> seq(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

std::vector<PageLink> Pagination::compute_page_links(int64_t window) const {
  std::vector<PageLink> out;
  // The current page is copied to P because the lambda below takes the name page and hides the
  // member.
  const int64_t T = TotalPages, P = page;
  if (T < 2) return out;
  auto page = [&](int64_t p) { out.push_back({p, p == P, false}); };
  // 2 * window + 5 is the longest shortened pager: the window, the current page, both ends and two
  // ellipses. Up to that many pages, all are listed.
  if (T <= 2 * window + 5) {
    for (int64_t p = 1; p <= T; ++p) page(p);
    return out;
  }
  page(1);
  // The loop leaves out the first and last page, which are added separately, so none appears
  // twice. With 20 pages, page 10 and window 2 the result is 1 … 8 9 10 11 12 … 20; at page 4 the
  // window reaches page 2 and the first ellipsis disappears.
  if (P - window >= 3) out.push_back({0, false, true});
  for (int64_t p = std::max<int64_t>(2, P - window); p <= std::min(T - 1, P + window); ++p) page(p);
  if (P + window < T - 1) out.push_back({0, false, true});
  page(T);
  return out;
}

nlohmann::json pagination_view(const Pagination& p, int64_t window, const std::string& filter_query,
                              const std::string& page_param, const std::string& fixed) {
  nlohmann::json links = nlohmann::json::array();
  for (const auto& l : p.compute_page_links(window)) {
    links.push_back({{"Page", l.page},
                     {"IsActive", l.is_active},
                     {"IsEllipsis", l.is_ellipsis},
                     {"Href", l.is_ellipsis ? "" : pager_href(filter_query, page_param, fixed, l.page)}});
  }
  // Both neighbour addresses are built even when there is no such page, so a template must test
  // HasPrev and HasNext before using them.
  return {{"HasPages", !links.empty()},
          {"HasPrev", p.has_prev},
          {"HasNext", p.HasNext},
          {"PrevHref", pager_href(filter_query, page_param, fixed, p.prev_page)},
          {"NextHref", pager_href(filter_query, page_param, fixed, p.NextPage)},
          {"Links", links}};
}

Result<LogEntry> decode_log_entry(const std::string& json_text) {
  // With exceptions turned off, bad text yields a discarded value. Valid JSON that is not an
  // object gives an empty entry instead of an error.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return make_error("invalid log entry JSON");
  LogEntry e;
  if (!j.is_object()) return e;
  if (auto it = j.find("level"); it != j.end() && it->is_string()) e.level = it->get<std::string>();
  if (auto it = j.find("msg"); it != j.end() && it->is_string()) e.Msg = it->get<std::string>();
  auto ts = j.find("ts");
  if (ts == j.end()) return e;
  if (ts->is_number()) {
    double v = ts->get<double>();
    // Flooring keeps the fraction non-negative: -0.25 becomes -1 s plus 750000000 ns.
    double whole = std::floor(v);
    auto ns = std::chrono::seconds(static_cast<int64_t>(whole)) +
              std::chrono::nanoseconds(static_cast<int64_t>(std::llround((v - whole) * 1e9)));
    e.ts = Time(std::chrono::duration_cast<Time::duration>(ns));
    return e;
  }
  if (!ts->is_string()) return e;
  // RFC 3339 (with or without a fraction and a zone) or "YYYY-MM-DD HH:MM:SS[.fff]" read as UTC.
  std::string s = ts->get<std::string>();
  std::tm tm{};
  const char* rest = nullptr;
  // The length check also makes reading s[10] valid. From here on, a ts that does not parse leaves
  // the time unset but keeps the level and message.
  if (s.size() >= 19 && (s[10] == 'T' || s[10] == ' ')) {
    std::string fmt_text = s[10] == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S";
    rest = strptime(s.c_str(), fmt_text.c_str(), &tm);
  }
  if (!rest) return e;
  int64_t frac_ns = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      // Digits past the ninth are skipped, and shorter fractions are padded to nanoseconds: ".25"
      // becomes 250000000.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (*rest - '0');
        ++digits;
      }
      ++rest;
    }
    if (digits == 0) return e;
    while (digits++ < 9) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  // The "T" form must carry Z or a numeric offset, otherwise the time stays unset; the form with a
  // space takes no zone.
  if (s[10] == 'T') {
    if (*rest == 'Z' || *rest == 'z') {
      ++rest;
    } else if (*rest == '+' || *rest == '-') {
      int sign = *rest == '-' ? -1 : 1;
      int hh = 0, mm = 0;
      if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return e;
      offset_s = sign * (hh * 3600 + mm * 60);
      rest += 6;
    } else {
      return e;
    }
  }
  if (*rest != '\0') return e;
  // The fields are local to the written offset, so subtracting it gives UTC: 14:00:00+03:00
  // becomes 11:00:00.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset_s;
  e.ts = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
  return e;
}

MailService new_mail_service() { return mailer::new_service(); }

}  // namespace gw::web
