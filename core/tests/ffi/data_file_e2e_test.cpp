// JSON, JSON Lines and value-table inputs end to end through the C interface: nested values survive
// into JSON output as JSON and into the value table as their compact JSON text; a value table read
// back converts with its declared types; bad input gives an error report and no file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

class DataFileE2E : public test::ConversionTest {};

TEST_F(DataFileE2E, JsonWithNestedValuesToJson) {
  const std::string in = write_input("orders.json", R"([
    {"id": 1, "client": {"name": "ООО Ромашка", "inn": "7701234567"}, "items": [10, 20], "sum": 30.5, "note": null},
    {"id": 2, "client": {"name": "ИП Петров"}, "items": [], "sum": 7, "note": null}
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
  EXPECT_EQ(doc[1]["note"], nullptr);
  const Json& reader = r["sheets"]["data_reader"];
  EXPECT_TRUE(test::has_msg(reader["logs"], "INFO", "JSON loaded: 2 rows, 5 columns")) << reader["logs"].dump(1);
}

TEST_F(DataFileE2E, NestedValuesReachEveryWriterAsTheirJsonText) {
  const std::string in = write_input("n.json", R"([{"id": 1, "items": [10, 20], "who": {"k": "v"}}])");
  for (const char* format : {"csv", "xml", "xml1c", "json1c", "1c_VT", "xlsx"}) {
    const Json r = run(std::string(R"({"write":{"format":")") + format + R"("}})", in, out_);
    ASSERT_EQ(r["status"], "success") << format << ": " << r.dump(2);
    const std::string doc = read(std::string("sheet_0.") + format);
    ASSERT_FALSE(doc.empty()) << format;
    if (std::string(format) != "xlsx") {
      EXPECT_NE(doc.find("[10,20]"), std::string::npos) << format << ": " << doc;
    }
  }
}

// Date-time texts with an offset or Z (and nine fraction digits) are not parsed by the JSON reader:
// each arrives in every text output as written, in whole-document and line form alike.
TEST_F(DataFileE2E, ZonedDateTimeTextsArriveUnchanged) {
  const std::vector<std::string> stamps = {"2024-01-31T09:30:00+03:00", "2024-01-31T06:30:00.5Z",
                                           "2024-01-31 09:30:00.123456789", "1969-12-31T23:59:59.999-02:30"};
  std::string doc = "[", lines;
  for (const std::string& t : stamps) {
    const std::string rec = R"({"t":")" + t + R"("})";
    doc += (doc.size() > 1 ? "," : "") + rec;
    lines += rec + "\n";
  }
  doc += "]";
  for (const auto& [name, bytes] : {std::pair{std::string("z.json"), doc}, std::pair{std::string("z.jsonl"), lines}}) {
    const std::string in = write_input(name, bytes);
    for (const char* format : {"json", "csv", "xml", "1c_VT"}) {
      SCOPED_TRACE(name + " → " + format);
      const Json r = run(std::string(R"({"write":{"format":")") + format + R"("}})", in, out_);
      ASSERT_EQ(r["status"], "success") << r.dump(2);
      const std::string out = read(std::string("sheet_0.") + format);
      if (std::string(format) == "json") {
        const Json rows = Json::parse(out);
        ASSERT_EQ(rows.size(), stamps.size());
        for (size_t k = 0; k < stamps.size(); ++k) EXPECT_EQ(rows[k]["t"], stamps[k]);
      } else {
        for (const std::string& t : stamps) EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
      }
    }
  }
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

TEST_F(DataFileE2E, ValueTableToJson) {
  const std::string in = write_input(
      "table.1c_vt",
      R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{3,{0,"Имя",{"Pattern",{"S",1024,1}},"",0},)"
      R"({1,"Сумма",{"Pattern",{"N"}},"",0},{2,"Дата",{"Pattern",{"D"}},"",0}}, {2,3,0,0,1, 1, 2, 2, {1,2, )"
      R"({2,0,3,{"S","say ""hi"""},{"N",1234.5},{"D",20240131000000},0},)"
      R"({2,1,3,{"S","x"},{"N",-7},{"D",20240201000000},0}}, 2,1 },{0,0}}} )");
  const Json r = run(R"({"write":{"format":"json"}})", in, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  const Json doc = Json::parse(read("sheet_0.json"));
  ASSERT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc[0]["Имя"], "say \"hi\"");
  EXPECT_EQ(doc[0]["Сумма"], 1234.5);
  EXPECT_EQ(doc[1]["Сумма"], -7.0);
  EXPECT_NE(doc[1]["Дата"].get<std::string>().find("2024-02-01"), std::string::npos) << doc.dump();
}

TEST_F(DataFileE2E, DamagedValueTableFailsWithItsMessage) {
  const std::string in = write_input("cut.vt", R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{0,)");
  const Json r = run("{}", in, out_);
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["msg"].get<std::string>().find("VT: в заголовке объявлено 0 колонок"), std::string::npos) << r.dump(2);
  EXPECT_TRUE(out_files().empty());
}

}  // namespace
}  // namespace gw
