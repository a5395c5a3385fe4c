// Timestamps as the gateway stores them ("2006-01-02 15:04:05", UTC) and a lenient parser for what
// the databases hand back (optional "T", fraction and zone).
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace gw::timefmt {

std::string utc_text(std::time_t t);
inline std::string utc_now() { return utc_text(std::time(nullptr)); }
// Seconds since the epoch, or nullopt when the text is not a timestamp.
std::optional<double> parse_db_time(const std::string& s);
// RFC 3339 in local time to the second, with the zone offset ("Z" for UTC).
std::string rfc3339_local(std::time_t t);

}  // namespace gw::timefmt
