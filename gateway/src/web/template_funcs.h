// Formatting functions of the account and administration pages: times in the cabinet time zone
// (Europe/Moscow), durations, prices in rubles and other currencies, status and badge classes, the
// pager, and the tolerant decoding of log entries. All are pure (the times read the clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mailer/mailer.h"

namespace gw::web {

// A point in time; zero (the epoch's default) marks a time that is not set.
using Time = std::chrono::system_clock::time_point;

std::string format_time(Time t);          // "2026-03-05 14:07:09" in the cabinet zone; "" for zero
std::string format_date_only(Time t);      // "05.03.2026" in the cabinet zone
std::string format_date_input(Time t, int utc_offset_minutes = 0);      // "2026-03-05" in the time's own zone
std::string format_date_time_local(Time t, int utc_offset_minutes = 0);  // "2026-03-05T14:07"
int64_t days_until(Time t, Time now);
int64_t subscription_period_percent(Time start, Time end, Time now);
std::string format_duration(double ms);
std::string currency_symbol(const std::string& code);
std::string format_price_currency(int64_t minor, const std::string& currency);
std::string format_plan_price_value(int64_t minor, const std::string& currency);
std::string format_plan_price(int64_t minor, const std::string& currency, const std::string& period);
std::string format_rubles(int64_t kopecks);
std::string format_thousands(int64_t n);
std::string format_rub_amount(int64_t kopecks);
std::string format_price(int64_t kopecks);
std::string format_percent(double v);
std::string round4(double v);
std::string iso_date(const std::string& s);
std::string admin_category(const std::string& section);
std::string status_class(const std::string& s);
std::string status_badge_class(const std::string& s);
std::string log_class(const std::string& level);
std::string trim_stage_prefix(const std::string& stage, const std::string& msg);
std::string mask_key(const std::string& key);
std::string pager_href(const std::string& filter_query, const std::string& page_param, const std::string& fixed, int64_t page);
std::string ticket_status_class(const std::string& s);
std::string ticket_priority_class(const std::string& s);
std::vector<int64_t> seq(int64_t n);
// Payments and refunds are not part of this system: these always answer "nothing".
inline std::string payment_status_text(const std::string&) { return {}; }
inline std::string payment_status_class(const std::string&) { return {}; }
inline bool payment_refund_allowed() { return false; }

struct PageLink {
  int64_t page = 0;
  bool is_active = false;
  bool is_ellipsis = false;
};

struct Pagination {
  int64_t page = 1, PageSize = 0, Total = 0, TotalPages = 0;
  bool has_prev = false, HasNext = false;
  int64_t prev_page = 0, NextPage = 0;
  std::vector<PageLink> page_links;
  std::vector<PageLink> compute_page_links(int64_t window) const;
};

struct LogEntry {
  std::string level;
  std::string Msg;
  Time ts{};
};
// An entry from a JSON object; an error only for text that is not JSON at all.
Result<LogEntry> decode_log_entry(const std::string& json_text);

// One conversion as the history and log pages show it.
struct StageTiming {
  std::string name;
  double duration_ms = 0;
};
struct ConversionLog {
  std::string RequestID, Status, file_name;
  double file_size_mb = 0;
  int64_t user_id = 0;
  std::string Username, api_key;
  Time created_at{};
  std::optional<Time> completed_at;
  double duration_ms = 0;
  int64_t rows = 0;
  double rows_per_sec = 0;
  std::vector<StageTiming> stages;
  std::vector<std::vector<StageTiming>> stage_groups;
  std::vector<LogEntry> GlobalLogs, errors;
  std::string Config, OutputPath, RawMessage, trace_url;
};

// The data of the "pagination" template: links with their addresses made by pager_href.
nlohmann::json pagination_view(const Pagination& p, int64_t window, const std::string& filter_query,
                              const std::string& page_param, const std::string& fixed);

// The outgoing-mail settings (smtp.*), read as they stand when called: the mailer's record.
using MailService = mailer::Service;
MailService new_mail_service();

}  // namespace gw::web
