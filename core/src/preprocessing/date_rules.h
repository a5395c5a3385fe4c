// Date rules: a strptime-style date format paired with the anchored, case-insensitive regex that
// recognises text written in it. A run's rule list comes from the job configuration, else from the
// process-wide custom_dates.json, else from six built-in formats. All rule matching goes through
// process-wide caches of compiled regexes (thread-safe and bounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/job_options.h"
#include "util/regex.h"

namespace gw {

struct DateRule {
  std::string regex;   // format_to_regex(format)
  std::string format;  // as configured, untrimmed

  bool operator==(const DateRule&) const = default;
};
using DateRules = std::vector<DateRule>;

// The regex text of one format: escapes regex metacharacters, replaces the placeholders (%Y, %y, %m,
// %d, %H, %M, %S, %f, %b, %B, %z, %Z, %T) and anchors the result, allowing white space and no-break
// spaces around the value.
std::string format_to_regex(std::string_view format);

// "%d.%m.%Y", "%Y-%m-%d", "%d/%m/%Y", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%d/%m/%Y %H:%M:%S".
DateRules default_date_rules();

// One rule per usable entry (a string, or an object whose "f" is a string; not blank after trimming
// Unicode white space), in entry order; other entries are skipped silently.
DateRules date_rules_from_list(const Json& entries);
std::optional<std::string> date_format_entry_text(const Json& entry);

// The rule list of a conversion: one rule per configured format that is not blank (the job's
// date_formats), else the custom rules, else the built-in ones. Never empty.
DateRules date_rules_from_formats(const std::vector<std::string>& formats);

// The process-wide custom rules from the first usable custom_dates.json of /etc/core,
// /usr/local/etc/core, . and ./config; loaded once per process.
const std::optional<DateRules>& load_custom_dates();
// The search itself over the given directories (no caching), for tests and tools.
std::optional<DateRules> load_custom_dates_from(const std::vector<std::string>& directories);

// A compiled set of the rules' regexes; a shared, immutable object.
class DateRegexSet {
 public:
  virtual ~DateRegexSet() = default;
  virtual size_t size() const = 0;
  // Indices (ascending) of the rules whose regex matches `text`.
  virtual void match(std::string_view text, std::vector<int>* matched) const = 0;
};
using DateRegexSetPtr = std::shared_ptr<const DateRegexSet>;
using RegexPtr = rx::RegexPtr;

// Compiled set whose pattern i is the regex of rule i, shared per distinct list of regex texts.
// Nothing for an empty list or when a pattern does not compile.
DateRegexSetPtr cached_regex_set(const DateRules& rules);
// One compiled regex per pattern text from the shared bounded cache (rx::cached_regex); nothing when
// it does not compile (not cached then).
RegexPtr cached_regex(std::string_view pattern);
// Compiles a pattern of the job dialect without caching (nullptr on error, with the message in *error).
RegexPtr compile_job_regex(std::string_view pattern, std::string* error = nullptr);

// The rule matched by most present values and its count; ties go to the lower index; nothing when no
// value matches any rule.
std::optional<std::pair<size_t, size_t>> best_date_rule(const std::vector<std::optional<std::string_view>>& values,
                                                       const DateRules& rules);

// SipHash-1-3 with both keys zero (the regex-set cache key).
uint64_t siphash13_zero_key(const void* data, size_t len);

// --- Reading a text with a format ---------------------------------------------------------------

// A date-time read from text. `has_time` is true when the format carried a time field.
struct ParsedDateTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  uint32_t micros = 0;
  bool has_time = false;
  std::optional<int32_t> utc_offset_seconds;  // from %z
};

// Reads `text` with a strptime-style `format` (%Y %y %m %d %e %H %M %S %f %b %B %h %z %Z %T %j %p
// and %%; white space in the format matches any run of white space). Month names are English or Russian
// (full, genitive or abbreviated to at least three letters), in any letter case. Leading and trailing
// white space and no-break spaces of the text are ignored; anything else must match. Nothing when
// the text does not match or names an impossible date.
std::optional<ParsedDateTime> parse_date_with_format(std::string_view text, std::string_view format);

// Days since 1970-01-01 and microseconds since the epoch (naive: the offset is not applied).
int32_t parsed_days(const ParsedDateTime& p);
int64_t parsed_micros(const ParsedDateTime& p);

// Month number 1..12 of an English or Russian month word (see above), or 0.
unsigned month_from_name(std::string_view word);

}  // namespace gw
