// XLS workbooks end to end through the C interface: the gnumeric-written fixture converts sheet by
// sheet; an encrypted workbook fails with the password-protected message and writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "engines/xls/xls_test_util.h"
#include "support/conversion_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

// Iterating over an object yields its values, so keys are not collected and a column name cannot
// satisfy a check meant for a cell. Numbers and booleans are stored as their JSON text, nulls are
// dropped.
void collect_leaves(const Json& j, std::set<std::string>& out) {
  if (j.is_structured()) {
    for (const auto& item : j) collect_leaves(item, out);
  } else if (j.is_string()) {
    out.insert(j.get<std::string>());
  } else if (j.is_number() || j.is_boolean()) {
    out.insert(j.dump());
  }
}

class XlsE2E : public test::ConversionTest {};

TEST_F(XlsE2E, FixtureBookToJson) {
  std::ifstream in("tests/fixtures/xls/book.xls", std::ios::binary);
  // Stream buffer iterators copy raw bytes without skipping whitespace. A missing fixture gives an
  // empty string, which the next check reports.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  const std::string input = write_input("book.xls", bytes);
  const Json r = run(R"({"write":{"format":"json"}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_1.json", "sheet_2.json", "sheet_3.json"}));
  std::set<std::string> values;
  collect_leaves(Json::parse(read("sheet_0.json")), values);
  // Whole numbers must be written without a fraction: 100000.0 would be collected as "100000.0"
  // and not match. Error cells are expected as their displayed text.
  for (const char* v : {"Иванов", "Ünïcode ✓", "плюс", "xy", "#DIV/0!", "#N/A", "100000", "123456789", "10.5"}) {
    EXPECT_TRUE(values.count(v)) << v << " in " << read("sheet_0.json");
  }
  std::set<std::string> strings;
  collect_leaves(Json::parse(read("sheet_3.json")), strings);
  // The whole repeated text must match one leaf, so a truncated string fails; the message shows
  // only the first 500 bytes.
  EXPECT_TRUE(strings.count("строка номер 149 строка номер 149 строка номер 149")) << read("sheet_3.json").substr(0, 500);
}

TEST_F(XlsE2E, EncryptedWorkbookIsRefusedAsPasswordProtected) {
  // The two stream names are those of an encrypted Office document; their contents are filler.
  const auto img = xlstest::build_cfb({{"EncryptionInfo", xlstest::Bytes(200, 1)},
                                       {"EncryptedPackage", xlstest::Bytes(5000, 2)}});
  // The same bytes go in under both extensions, so the refusal must not depend on the file name.
  for (const char* name : {"secret.xlsx", "secret.xls"}) {
    const std::string input = write_input(name, std::string(img.bytes.begin(), img.bytes.end()));
    const Json r = run("{}", input, out_);
    EXPECT_EQ(r["status"], "error") << r.dump(2);
    // The search covers the whole serialized report, so the message may stand in any of its
    // fields.
    EXPECT_NE(r.dump().find("password-protected"), std::string::npos) << r.dump(2);
    EXPECT_TRUE(out_files().empty());
  }
}

}  // namespace
}  // namespace gw
