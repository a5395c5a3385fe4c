// JSON and JSON Lines inputs end to end through the C interface: nested values survive into JSON
// output as JSON and into the value table as their compact JSON text; bad input gives an error report
// and no file.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

class DataFileE2E : public test::ConversionTest {};

TEST_F(DataFileE2E, JsonWithNestedValuesToJson) {
  const std::string in = write_input("orders.json", R"([
    {"id": 1, "client": {"name": "ООО Ромашка", "inn": "7701234567"}, "items": [10, 20], "sum": 30.5},
    {"id": 2, "client": {"name": "ИП Петров"}, "items": [], "sum": 7}
  ])");
  const Json r = run(R"({"write":{"format":"json"}})", in, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  ASSERT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json doc = Json::parse(read("sheet_0.json"));
  ASSERT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc[0]["client"]["name"], "ООО Ромашка");
  EXPECT_EQ(doc[0]["client"]["inn"], "7701234567");
  EXPECT_EQ(doc[0]["items"], Json::parse("[10, 20]"));
  EXPECT_EQ(doc[1]["client"]["inn"], nullptr);
  EXPECT_EQ(doc[1]["sum"], 7.0);
  const Json& reader = r["sheets"]["data_reader"];
  EXPECT_TRUE(test::has_msg(reader["logs"], "INFO", "JSON loaded: 2 rows, 4 columns")) << reader["logs"].dump(1);
}

TEST_F(DataFileE2E, JsonLinesToValueTable) {
  const std::string in = write_input("rows.ndjson", "{\"name\": \"a\", \"tags\": [\"x\", \"y\"]}\n\n{\"name\": \"b\"}\n");
  const Json r = run("{}", in, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  const std::string doc = read("sheet_0.1c_VT");
  EXPECT_NE(doc.find(R"({"S","[""x"",""y""]"})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"({"S","b"})"), std::string::npos) << doc;
}

TEST_F(DataFileE2E, BadJsonFailsWithTheReadersMessage) {
  const std::string in = write_input("bad.json", "[1, 2, 3]");
  const Json r = run("{}", in, out_);
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["msg"].get<std::string>().find("Polars JSON read error: can only deserialize json objects"),
            std::string::npos)
      << r.dump(2);
  EXPECT_TRUE(out_files().empty());
}

}  // namespace
}  // namespace gw
