// Placeholders, masked connection strings, SQLite pragmas.
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/dialect.h"

namespace {

using namespace gw::db;

TEST(Dialect, Placeholders) {
  EXPECT_EQ(arg("postgres", 0), "$1");
  EXPECT_EQ(arg("postgres", 1), "$1");
  EXPECT_EQ(arg("sqlite", 3), "?");
  EXPECT_TRUE(is_valid("sqlite"));
  EXPECT_FALSE(is_valid("postgresql"));
  EXPECT_EQ(replace_placeholders("SELECT ? , ?, '?'", "postgres"), "SELECT $1 , $2, '$3'");
  EXPECT_EQ(replace_placeholders("SELECT ?", "sqlite"), "SELECT ?");
  EXPECT_EQ(replace_placeholders("é?\xff?", "postgres"), "é$1\xEF\xBF\xBD$2");
}

// A PostgreSQL address selects PostgreSQL unless a driver was chosen; a driver that contradicts
// the address is refused with the setting to change, never opened as an SQLite file name.
TEST(Dialect, StartUpDialect) {
  struct Case {
    const char* driver;
    bool configured;
    const char* dsn;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"sqlite", false, "", "sqlite"},
      {"sqlite", false, "./data/x.db", "sqlite"},
      {"sqlite", false, "postgres://u:p@127.0.0.1:5432/db?sslmode=disable", "postgres"},
      {"sqlite", false, " PostgreSQL://h/db", "postgres"},
      {"POSTGRES", true, "postgres://h/db", "postgres"},
      {"postgres", true, "host=h dbname=d password=p", "postgres"},
      {"mysql", true, "./x.db", "sqlite"},
      {"sqlite", true, "postgres://u:secret@h/db", nullptr},
      {"postgresql", true, "postgres://u:secret@h/db", nullptr},
  };
  for (const auto& c : cases) {
    auto got = start_up_dialect(c.driver, c.configured, c.dsn);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.driver << " " << c.dsn;
      EXPECT_NE(got.error().message().find("set DB_DRIVER=postgres"), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.driver << " " << c.dsn;
    EXPECT_EQ(*got, c.want) << c.driver << " " << c.dsn;
  }
}

TEST(Dialect, SQLitePragmas) {
  EXPECT_EQ(sqlite_dsn_with_pragmas("./converter.db"),
            "./converter.db?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  EXPECT_EQ(sqlite_dsn_with_pragmas("file:x.db?mode=rwc"),
            "file:x.db?mode=rwc&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  EXPECT_EQ(sqlite_dsn_with_pragmas("x.db?_pragma=foreign_keys(1)"), "x.db?_pragma=foreign_keys(1)");
}

TEST(Dialect, MaskDSNHidesEveryPasswordForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"postgres://user:secret@db.example:5432/app?sslmode=disable",
       "postgres://user:***@db.example:5432/app?sslmode=disable"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres://u:p@ss@host/db", "postgres://u:***@host/db"},
      {"postgres://host/db?user=u&password=secret", "postgres://host/db?user=u&password=***"},
      {"host=db  user=app password=secret dbname=x", "host=db user=app password=*** dbname=x"},
      {"host=db password = 'se cret' user=app", "host=db password=*** user=app"},
      {"host=db PASSWORD=secret", "host=db password=***"},
      {"host=db user=app", "host=db user=app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_dsn(c.in), c.out) << c.in;
    if (std::string(c.in).find("secret") != std::string::npos) {
      EXPECT_EQ(mask_dsn(c.in).find("secret"), std::string::npos) << c.in;
      EXPECT_EQ(mask_dsn(c.in).find("cret"), std::string::npos) << c.in;
    }
  }
}

// The client library quotes the connection string (or a piece of it) in its errors: whatever it
// quotes, no password leaves the database layer.
TEST(Dialect, ErrorTextsNeverCarryThePassword) {
  struct Case {
    const char* dsn;
    const char* error;
    const char* secret;
  };
  const Case cases[] = {
      {"postgres://bob:hunter2@[bad",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgres://bob:hunter2@[bad\"",
       "hunter2"},
      {"postgres://bob:hun%zzter2@127.0.0.1/x", "invalid percent-encoded token: \"hun%zzter2\"", "hun%zzter2"},
      {"postgres://bob:p%40ss@db/x", "password authentication failed: p@ss", "p@ss"},
      {"postgres://db/x?user=bob&password=s3cr3t&sslmode=x", "invalid sslmode value: \"x\" in s3cr3t", "s3cr3t"},
      {"host=db password = 'se cret' user=app bogus", "missing \"=\" after \"bogus\" in host=db password = 'se cret'",
       "se cret"},
      {"host=db password=top\\ secret", "saw top\\ secret and top secret", "secret"},
  };
  for (const auto& c : cases) {
    std::string masked = mask_dsn_in_text(c.error, c.dsn);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << c.dsn << " -> " << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
  // Texts without the password are left as they are.
  EXPECT_EQ(mask_dsn_in_text("connection refused", "postgres://bob:hunter2@db/x"), "connection refused");
  EXPECT_EQ(mask_dsn_in_text("connection refused", ""), "connection refused");

  auto bad = open_pool("postgres", "postgres://bob:hunter2@[bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("postgres://bob:***@[bad"), std::string::npos) << bad.error().message();
}

}  // namespace
