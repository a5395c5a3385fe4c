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

namespace gw::web {

// A point in time; zero (the epoch's default) marks a time that is not set.
using Time = std::chrono::system_clock::time_point;

std::string formatTime(Time t);          // "2026-03-05 14:07:09" in the cabinet zone; "" for zero
std::string formatDateOnly(Time t);      // "05.03.2026" in the cabinet zone
std::string formatDateInput(Time t, int utc_offset_minutes = 0);      // "2026-03-05" in the time's own zone
std::string formatDateTimeLocal(Time t, int utc_offset_minutes = 0);  // "2026-03-05T14:07"
int64_t daysUntil(Time t, Time now);
int64_t subscriptionPeriodPercent(Time start, Time end, Time now);
std::string formatDuration(double ms);
std::string currencySymbol(const std::string& code);
std::string formatPriceCurrency(int64_t minor, const std::string& currency);
std::string formatPlanPriceValue(int64_t minor, const std::string& currency);
std::string formatPlanPrice(int64_t minor, const std::string& currency, const std::string& period);
std::string formatRubles(int64_t kopecks);
std::string formatThousands(int64_t n);
std::string formatRubAmount(int64_t kopecks);
std::string formatPrice(int64_t kopecks);
std::string formatPercent(double v);
std::string round4(double v);
std::string isoDate(const std::string& s);
std::string adminCategory(const std::string& section);
std::string statusClass(const std::string& s);
std::string statusBadgeClass(const std::string& s);
std::string logClass(const std::string& level);
std::string trimStagePrefix(const std::string& stage, const std::string& msg);
std::string maskKey(const std::string& key);
std::string pagerHref(const std::string& filter_query, const std::string& page_param, const std::string& fixed, int64_t page);
std::string ticketStatusClass(const std::string& s);
std::string ticketPriorityClass(const std::string& s);
std::vector<int64_t> seq(int64_t n);
// Payments and refunds are not part of this system: these always answer "nothing".
inline std::string PaymentStatusText(const std::string&) { return {}; }
inline std::string PaymentStatusClass(const std::string&) { return {}; }
inline bool PaymentRefundAllowed() { return false; }

struct PageLink {
  int64_t Page = 0;
  bool IsActive = false;
  bool IsEllipsis = false;
};

struct Pagination {
  int64_t Page = 1, PageSize = 0, Total = 0, TotalPages = 0;
  bool HasPrev = false, HasNext = false;
  int64_t PrevPage = 0, NextPage = 0;
  std::vector<PageLink> PageLinks;
  std::vector<PageLink> ComputePageLinks(int64_t window) const;
};

struct LogEntry {
  std::string Level;
  std::string Msg;
  Time Ts{};
};
// An entry from a JSON object; an error only for text that is not JSON at all.
Result<LogEntry> decodeLogEntry(const std::string& json_text);

// One conversion as the history and log pages show it.
struct StageTiming {
  std::string Name;
  double DurationMs = 0;
};
struct ConversionLog {
  std::string RequestID, Status, FileName;
  double FileSizeMB = 0;
  int64_t UserID = 0;
  std::string Username, APIKey;
  Time CreatedAt{};
  std::optional<Time> CompletedAt;
  double DurationMs = 0;
  int64_t Rows = 0;
  double RowsPerSec = 0;
  std::vector<StageTiming> Stages;
  std::vector<std::vector<StageTiming>> StageGroups;
  std::vector<LogEntry> GlobalLogs, Errors;
  std::string Config, OutputPath, RawMessage, TraceURL;
};

// The data of the "pagination" template: links with their addresses made by pagerHref.
nlohmann::json paginationView(const Pagination& p, int64_t window, const std::string& filter_query,
                              const std::string& page_param, const std::string& fixed);

// The outgoing-mail settings (smtp.*), read as they stand when called.
struct MailService {
  std::string Host;
  int64_t Port = 465;
  std::string Username, Password, From;
  bool InsecureSkipVerify = false;
  std::chrono::milliseconds Timeout{3000};
};
MailService NewMailService();

}  // namespace gw::web
