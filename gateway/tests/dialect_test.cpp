// Placeholders, masked connection strings, SQLite pragmas.
#include <gtest/gtest.h>

#include "db/dialect.h"

namespace {

using namespace gw::db;

TEST(Dialect, Placeholders) {
  EXPECT_EQ(Arg("postgres", 0), "$1");
  EXPECT_EQ(Arg("postgres", 1), "$1");
  EXPECT_EQ(Arg("sqlite", 3), "?");
  EXPECT_TRUE(IsValid("sqlite"));
  EXPECT_FALSE(IsValid("postgresql"));
  EXPECT_EQ(ReplacePlaceholders("SELECT ? , ?, '?'", "postgres"), "SELECT $1 , $2, '$3'");
  EXPECT_EQ(ReplacePlaceholders("SELECT ?", "sqlite"), "SELECT ?");
  EXPECT_EQ(ReplacePlaceholders("é?\xff?", "postgres"), "é$1\xEF\xBF\xBD$2");
}

TEST(Dialect, SQLitePragmas) {
  EXPECT_EQ(SQLiteDSNWithPragmas("./converter.db"),
            "./converter.db?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  EXPECT_EQ(SQLiteDSNWithPragmas("file:x.db?mode=rwc"),
            "file:x.db?mode=rwc&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  EXPECT_EQ(SQLiteDSNWithPragmas("x.db?_pragma=foreign_keys(1)"), "x.db?_pragma=foreign_keys(1)");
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
    EXPECT_EQ(MaskDSN(c.in), c.out) << c.in;
    if (std::string(c.in).find("secret") != std::string::npos) {
      EXPECT_EQ(MaskDSN(c.in).find("secret"), std::string::npos) << c.in;
      EXPECT_EQ(MaskDSN(c.in).find("cret"), std::string::npos) << c.in;
    }
  }
}

}  // namespace
