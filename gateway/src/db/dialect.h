// The two SQL dialects of the gateway's database ("sqlite", "postgres"): placeholder rewriting,
// the SQLite connection string with its standard pragmas, and password masking for log lines.
#pragma once

#include <string>
#include <string_view>

namespace gw::db {

inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kPostgres = "postgres";

bool is_valid(std::string_view driver);
// Placeholder for the n-th argument: "$n" for postgres (n below 1 taken as 1), "?" otherwise.
std::string arg(std::string_view driver, int n);
// Rewrites every "?" into "$1", "$2", ... for postgres; returns the text unchanged otherwise.
// Quotes and comments get no special treatment; invalid UTF-8 is copied as U+FFFD.
std::string replace_placeholders(std::string_view query, std::string_view driver);
// The connection string with its password replaced by "***" (URL and key/value forms).
std::string mask_dsn(std::string_view dsn);
// `text` (an error of the database client, which may quote the connection string or pieces of
// it) with every password of `dsn` replaced by "***": the whole connection string in its masked
// form, and each password as written and percent-decoded wherever it appears.
std::string mask_dsn_in_text(std::string_view text, std::string_view dsn);
// Appends busy_timeout(5000) and journal_mode(WAL) pragmas unless the text names pragmas itself.
std::string sqlite_dsn_with_pragmas(std::string_view dsn);

}  // namespace gw::db
