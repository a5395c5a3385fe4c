// A job that names the streaming workbook engine, end to end through the C interface: the conversion
// refuses it before any engine is built and writes nothing, while the same file converts on the
// workbook engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engines/engine_factory.h"
#include "pipeline/reader_orchestrator.h"
#include "support/conversion_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

class StreamingEngineE2E : public test::ConversionTest {};

TEST_F(StreamingEngineE2E, NamingTheEngineIsRefusedAndWritesNothing) {
  const std::string input = write_input("book.xlsx", test::xlsxwriter_workbook([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");
    worksheet_write_string(ws, 0, 0, "Код", nullptr);
    worksheet_write_string(ws, 0, 1, "Сумма", nullptr);
    worksheet_write_string(ws, 1, 0, "A-1", nullptr);
    worksheet_write_number(ws, 1, 1, 12.5, nullptr);
  }));
  for (const char* name : {"excelstream", "ExcelStream"}) {
    SCOPED_TRACE(name);
    const Json r = run(std::string(R"({"read":{"engine":")") + name + R"("},"write":{"format":"json"}})", input, out_);
    EXPECT_EQ(r["status"], "error") << r.dump(2);
    EXPECT_NE(r.value("msg", "").find(std::string(kStreamingEngineRefusal)), std::string::npos) << r.dump(2);
    EXPECT_TRUE(out_files().empty());
  }

  const Json ok = run(R"({"read":{"engine":"calamine"},"write":{"format":"json"}})", input, out_);
  EXPECT_NE(ok["status"], "error") << ok.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
}

}  // namespace
}  // namespace gw
