// Output column names: cleaning a header text into an identifier of Latin and Russian letters, digits
// and underscores, and making the names of one sheet unique with numbered suffixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <optional>

#include "settings/job_options.h"

namespace gw {

// Cleans one name (never fails); the name comes back unchanged when `enabled` (the job's
// sanitize_column_names) is false. The result is at most 100 characters, "EmptyColumn" when nothing is
// left, and starts with "Col_" when it would start with a digit.
std::string sanitize_column_name(std::optional<bool> enabled, std::string_view name);
std::string sanitize_column_name_text(std::string_view name);  // the cleaning itself, always on

// The names handed out in one renaming run over one sheet.
struct NameRecords {
  std::unordered_set<std::string> given;
  std::unordered_map<std::string, uint64_t> counters;  // last suffix tried per proposal
};

// A name not yet given in this run ("Date", then "Date_1", "Date_2", ...), recorded as given.
std::string make_unique_column_name(const std::string& proposed, NameRecords& records);

}  // namespace gw
