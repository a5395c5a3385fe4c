// The workbook road end to end through the C interface: multi-sheet XLSX/XLSM files written with
// libxlsxwriter, each requested sheet read on the reader threads, its header found, transformed and
// written by the writer pool as sheet_<index>.<format>, with one read, transform and write section per
// sheet in the run report; failed selections report an error and write nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "settings/core_settings.h"
#include "support/conversion_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;
using test::has_msg;

// One sheet of a fixture workbook: its name, the header row and the data rows (numbers where a cell
// parses as one, text otherwise), starting at `first_row`.
struct SheetSpec {
  std::string name;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int first_row = 0;
  std::string title;  // written two rows above the header when not empty
};

std::string workbook_bytes(const std::vector<SheetSpec>& sheets) {
  return test::xlsxwriter_workbook([&](lxw_workbook* wb) {
    for (const auto& s : sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.c_str());
      int row = s.first_row;
      if (!s.title.empty()) {
        worksheet_write_string(ws, static_cast<lxw_row_t>(row), 0, s.title.c_str(), nullptr);
        row += 2;
      }
      for (size_t c = 0; c < s.header.size(); ++c) {
        worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(c), s.header[c].c_str(), nullptr);
      }
      ++row;
      for (const auto& r : s.rows) {
        for (size_t c = 0; c < r.size(); ++c) {
          char* end = nullptr;
          const double v = std::strtod(r[c].c_str(), &end);
          if (!r[c].empty() && end != nullptr && *end == '\0') {
            worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(c), v, nullptr);
          } else {
            worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(c), r[c].c_str(), nullptr);
          }
        }
        ++row;
      }
    }
  });
}

std::vector<SheetSpec> three_sheets() {
  return {
      {"Остатки", {"Артикул", "Наименование", "Количество"}, {{"A-1", "Болт", "10"}, {"A-2", "Гайка", "25"}}, 0, ""},
      {"Склад",
       {"Склад", "Адрес", "Площадь"},
       {{"Главный", "ул. Ленина, 1", "120"}, {"Запасной", "пр. Мира, 7", "45"}, {"Третий", "тупик", "8"}},
       0,
       ""},
      {"Цены", {"Код", "Цена"}, {{"X1", "99.5"}, {"X2", "100.25"}}, 0, "Прайс-лист на январь"},
  };
}

class WorkbookE2E : public test::ConversionTest {
 protected:
  Json convert(const std::string& config, const std::string& input) { return run(config, input, out_); }
};

// Every value of a JSON document's string and number leaves, as text.
void collect_leaves(const Json& j, std::set<std::string>& out) {
  if (j.is_structured()) {
    for (const auto& item : j) collect_leaves(item, out);
  } else if (j.is_string()) {
    out.insert(j.get<std::string>());
  } else if (j.is_number()) {
    out.insert(j.dump());
  }
}
// Every key of a JSON document's objects.
void collect_keys(const Json& j, std::set<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      out.insert(k);
      collect_keys(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& item : j) collect_keys(item, out);
  }
}

TEST_F(WorkbookE2E, ThreeSheetsToTheDefaultFormat) {
  const std::string input = write_input("book.xlsx", workbook_bytes(three_sheets()));
  const Json r = convert("{}", input);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT", "sheet_1.1c_VT", "sheet_2.1c_VT"}));
  EXPECT_NE(read("sheet_0.1c_VT").find("Гайка"), std::string::npos);
  EXPECT_NE(read("sheet_1.1c_VT").find("ул. Ленина, 1"), std::string::npos);
  EXPECT_NE(read("sheet_2.1c_VT").find("X2"), std::string::npos);

  const Json& sheets = r["sheets"];
  for (int i = 0; i < 3; ++i) {
    const std::string base = "sheet_" + std::to_string(i) + "_read";
    for (const std::string& name : {base, base + "_transform", base + "_write"}) {
      EXPECT_TRUE(sheets.contains(name)) << name;
    }
    EXPECT_TRUE(has_msg(sheets[base]["logs"], "INFO", "Sheet " + std::to_string(i) + " submitted successfully"));
    EXPECT_TRUE(has_msg(sheets[base + "_write"]["logs"], "INFO",
                        "Writing sheet " + std::to_string(i) + " as format: 1c_VT"));
  }
  EXPECT_TRUE(has_msg(sheets["sheet_1_read"]["logs"], "INFO", "Reading sheet 'Склад' (index 1) from shared cache"));
  EXPECT_TRUE(has_msg(sheets["sheet_1_read_transform"]["logs"], "INFO",
                      "Processing package: sheet=Склад, rows=3, cols=3"));
  EXPECT_EQ(sheets["sheet_1_read_write"]["stats"]["input_rows"], 3.0);
  for (const char* name : {"file_load", "sheet_names_detection", "file_processor"}) {
    EXPECT_TRUE(sheets.contains(name)) << name;
  }
  EXPECT_TRUE(has_msg(sheets["sheet_names_detection"]["logs"], "INFO", "Found 3 sheets in shared cache"));
  EXPECT_FALSE(r.contains("errors_count"));
}

TEST_F(WorkbookE2E, ReportKeepsEverySectionWhateverTheNumberOfSheets) {
  // One sheet loads on the conversion's thread into "file_load"; three and more load in parallel, each
  // sheet's header-detection lines and statistics in a section of its own. The engine choice has its
  // section either way.
  const struct {
    int sheets;
    bool parallel;
  } cases[] = {{1, false}, {3, true}, {12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sheets) + " sheets");
    std::vector<SheetSpec> specs;
    for (int i = 0; i < c.sheets; ++i) {
      specs.push_back({"Лист" + std::to_string(i), {"Код", "Сумма"}, {{"A" + std::to_string(i), "1.5"}, {"B", "2"}}, 0, ""});
    }
    std::filesystem::remove_all(out_);
    const std::string input = write_input("book.xlsx", workbook_bytes(specs));
    const Json r = convert(R"({"read":{"engine":"CSV"},"write":{"format":"json"}})", input);
    ASSERT_EQ(r["status"], "success") << r.dump(2);
    const Json& sheets = r["sheets"];
    ASSERT_TRUE(sheets.contains("engine_selection"));
    EXPECT_TRUE(has_msg(sheets["engine_selection"]["logs"], "WARN", "[ENGINE_FACTORY] Unknown engine 'CSV', auto-selecting"));
    EXPECT_TRUE(has_msg(sheets["engine_selection"]["logs"], "INFO",
                        "[ENGINE_FACTORY] Auto-selected Calamine engine for 'xlsx' format"));
    for (int i = 0; i < c.sheets; ++i) {
      const std::string name = c.parallel ? "file_load_sheet_" + std::to_string(i) + "_convert" : "file_load";
      ASSERT_TRUE(sheets.contains(name)) << name;
      const Json& section = sheets[name];
      EXPECT_TRUE(has_msg(section["logs"], "DEBUG",
                          "[CALAMINE] Sheet " + std::to_string(i) +
                              " read options: data_start_row=None, skip_empty_rows=true"))
          << name;
      EXPECT_TRUE(has_msg(section["logs"], "INFO", "[CALAMINE] Base header detected at row 1")) << name;
      EXPECT_TRUE(section["stats"].contains("header_detection_score")) << name;
      EXPECT_EQ(section["stats"]["column_count"], 2.0) << name;
      EXPECT_TRUE(sheets.contains("sheet_" + std::to_string(i) + "_read_write"));
    }
  }
}

TEST_F(WorkbookE2E, SelectedSheetsOfAnXlsmToJson) {
  // The header of "Цены" sits below a title and an empty row. Only the requested sheets are loaded, so
  // the missing one's warning lists those.
  const std::string input = write_input("book.xlsm", workbook_bytes(three_sheets()));
  const Json r = convert(R"({"read":{"sheet_ids":[2, 0, 5]},"write":{"format":"json"}})", input);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_2.json"}));
  EXPECT_TRUE(has_msg(r["sheets"]["file_load"]["logs"], "WARN",
                      "Лист 5 отсутствует в книге (доступны: [0, 2]); лист пропущен, остальные обработаны"))
      << r["sheets"]["file_load"].dump(2);
  EXPECT_FALSE(r["sheets"].contains("sheet_1_read"));

  const Json prices = Json::parse(read("sheet_2.json"));
  std::set<std::string> keys, values;
  collect_keys(prices, keys);
  collect_leaves(prices, values);
  EXPECT_TRUE(keys.count("Код") || values.count("Код")) << prices.dump();
  EXPECT_TRUE(values.count("X1") && values.count("X2")) << prices.dump();
  EXPECT_FALSE(values.count("Прайс-лист на январь")) << prices.dump();

  const Json stock = Json::parse(read("sheet_0.json"));
  values.clear();
  collect_leaves(stock, values);
  EXPECT_TRUE(values.count("Болт") && values.count("Гайка")) << stock.dump();
}

TEST_F(WorkbookE2E, ManySheetsThroughTheDefaultPool) {
  std::vector<SheetSpec> sheets;
  for (int i = 0; i < 30; ++i) {
    SheetSpec s{"S" + std::to_string(i), {"Номер", "Текст"}, {}, 0, ""};
    for (int r = 0; r < 20; ++r) s.rows.push_back({std::to_string(i * 100 + r), "строка " + std::to_string(r)});
    sheets.push_back(std::move(s));
  }
  const std::string input = write_input("many.xlsx", workbook_bytes(sheets));
  const Json r = convert(R"({"write":{"format":"json"},"read":{"max_read_rows":5}})", input);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  std::set<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.insert("sheet_" + std::to_string(i) + ".json");
  EXPECT_EQ(out_files(), expected);
  for (int i : {0, 17, 29}) {
    const std::string base = "sheet_" + std::to_string(i) + "_read";
    EXPECT_EQ(r["sheets"][base + "_write"]["stats"]["input_rows"], 5.0) << i;
    EXPECT_EQ(r["sheets"][base]["stats"]["read_rows"], 100.0) << i;
    std::set<std::string> values;
    collect_leaves(Json::parse(read("sheet_" + std::to_string(i) + ".json")), values);
    EXPECT_TRUE(values.count("строка 4")) << i;
    EXPECT_FALSE(values.count("строка 5")) << i;
  }
}

// Global ERROR lines of the form "Sheet <i> transform error: ...", by sheet index.
std::map<int, std::string> sheet_transform_errors(const Json& report) {
  std::map<int, std::string> out;
  for (const auto& e : report["global_logs"]) {
    const std::string msg = e["msg"].get<std::string>();
    int index = -1;
    char rest[2] = {};
    if (e["level"] == "ERROR" && std::sscanf(msg.c_str(), "Sheet %d transform error%1s", &index, rest) == 2) {
      out[index] = msg;
    }
  }
  return out;
}

std::vector<SheetSpec> numbered_sheets(int sheets, int rows) {
  std::vector<SheetSpec> out;
  for (int i = 0; i < sheets; ++i) {
    SheetSpec s{"S" + std::to_string(i), {"n", "name"}, {}, 0, ""};
    for (int r = 0; r < rows; ++r) s.rows.push_back({std::to_string(r), "row " + std::to_string(r)});
    out.push_back(std::move(s));
  }
  return out;
}

// A refused filter fails every sheet it was meant to filter: no sheet file, an error status.
TEST_F(WorkbookE2E, RefusedFilterFailsItsSheets) {
  const std::string input = write_input("book.xlsx", workbook_bytes(numbered_sheets(3, 5)));
  const Json r = convert(R"({"transform":{"filter":"n > 1; drop table data"},"write":{"format":"json"}})", input);
  EXPECT_EQ(r["status"], "error") << r.dump(2);
  EXPECT_TRUE(out_files().empty());
  const auto errors = sheet_transform_errors(r);
  ASSERT_EQ(errors.size(), 3u) << r["global_logs"].dump(2);
  for (const auto& [index, msg] : errors) {
    EXPECT_NE(msg.find("SQL filter REJECTED: 'n > 1; drop table data' — Reason: Dangerous SQL token detected: 'DROP'"),
              std::string::npos)
        << msg;
  }
}

// The filter's time limit is one budget for the whole conversion: a filter that runs long on every
// sheet costs that budget once, and the sheets after it fail at once with a clear message.
TEST_F(WorkbookE2E, SlowFilterSpendsOneBudgetForTheWholeWorkbook) {
  constexpr int kSheets = 12;
  constexpr int kBudgetMs = 400;
  settings::set_core_config_for_testing("[security.sql_filter]\ntimeout_ms = " + std::to_string(kBudgetMs) + "\n");
  const std::string input = write_input("book.xlsx", workbook_bytes(numbered_sheets(kSheets, 40)));
  const auto start = std::chrono::steady_clock::now();
  const Json r = convert(
      R"({"transform":{"filter":"(SELECT count(*) FROM data a, data b, data c, data d, data e) > 0"},)"
      R"("write":{"format":"json"}})",
      input);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  settings::set_core_config_for_testing("");

  EXPECT_EQ(r["status"], "error") << r.dump(2);
  EXPECT_TRUE(out_files().empty());
  const auto errors = sheet_transform_errors(r);
  ASSERT_EQ(errors.size(), static_cast<size_t>(kSheets)) << r["global_logs"].dump(2);
  const std::string spent = "the time budget of 400 ms for the filters of this conversion is spent";
  size_t stopped = 0, not_run = 0;
  for (const auto& [index, msg] : errors) {
    EXPECT_NE(msg.find(spent), std::string::npos) << msg;
    if (msg.find("SQL filter not run: ") != std::string::npos) ++not_run;
    if (msg.find("the filter was stopped: ") != std::string::npos) ++stopped;
  }
  // Sheets are transformed one after another: the first spends the budget, the rest are not run.
  EXPECT_EQ(stopped, 1u);
  EXPECT_EQ(not_run, static_cast<size_t>(kSheets - 1));
  // One budget, not one per sheet (12 x 400 ms); the margin covers reading and a loaded machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kBudgetMs * 4));
}

// Exit status of python3's strict JSON parser (UTF-8 decoding with errors refused) on `path`.
int python_json_load(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"))' '" + path +
      "'";
  return std::system(cmd.c_str());
}

// Sheet XML that is not UTF-8 or holds characters XML refuses fails its sheet as not well-formed; the
// sheets that are well-formed still convert, and their JSON reads back in a strict parser.
TEST_F(WorkbookE2E, IllFormedTextFailsItsSheet) {
  const std::string head = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c><c r="B1" t="inlineStr"><is><t>n</t></is></c></row>)";
  auto sheet_with = [&](const std::string& text) {
    return test::wrap_sheet(head + R"(<row r="2"><c r="A2" t="inlineStr"><is><t>)" + text +
                            R"(</t></is></c><c r="B2"><v>1</v></c></row>)");
  };
  test::XlsxParts parts;
  parts.sheets = {{"good", sheet_with("ёлка ✓")},
                  {"raw bytes", sheet_with(std::string("\0\xFF\xFE", 3))},
                  {"U+FFFE", sheet_with("a\xEF\xBF\xBE")}};
  const std::string input = write_input("book.xlsx", test::build_xlsx(parts));
  const Json r = convert(R"({"write":{"format":"json"}})", input);
  EXPECT_EQ(r["status"], "error") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  // The failed sheets are named in ERROR entries of the report.
  std::string errors;
  for (const auto& [name, section] : r["sheets"].items()) {
    for (const auto& e : section["logs"]) {
      if (e["level"] == "ERROR") errors += e["msg"].get<std::string>() + "\n";
    }
  }
  EXPECT_NE(errors.find("'raw bytes': xl/worksheets/sheet2.xml: not well-formed XML: character U+0000 is not allowed"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("'U+FFFE': xl/worksheets/sheet3.xml: not well-formed XML: character U+FFFE is not allowed"),
            std::string::npos)
      << errors;
  EXPECT_EQ(r.value("errors_count", 0), 2) << r.dump(2);
  EXPECT_EQ(python_json_load(out_ + "/sheet_0.json"), 0);
  EXPECT_NE(read("sheet_0.json").find("ёлка ✓"), std::string::npos);
}

// A workbook of which one sheet is damaged: the other sheets are written, and the damaged one's refusal
// (part, cell, byte, reason) is an ERROR of the report (so the run's status is error and first_error
// carries it) and a WARN, which is where the gateway shows a successful run's warnings. Sequential
// and parallel loading alike.
TEST_F(WorkbookE2E, OneDamagedSheetIsNamedWhereTheRunsWarningsAre) {
  const std::string good = test::wrap_sheet(
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c></row><row r="2"><c r="A2"><v>1</v></c></row>)");
  const std::string cut = test::wrap_sheet(
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>name</t></is></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>x</is></c></row>)");
  for (const size_t sheets : {size_t{2}, size_t{4}}) {
    SCOPED_TRACE(std::to_string(sheets) + " sheets");
    test::XlsxParts parts;
    std::set<std::string> want_files;
    for (size_t i = 0; i < sheets; ++i) {
      parts.sheets.push_back({"s" + std::to_string(i), i == 1 ? cut : good});
      if (i != 1) want_files.insert("sheet_" + std::to_string(i) + ".json");
    }
    std::filesystem::remove_all(out_);
    const Json r = convert(R"({"write":{"format":"json"}})", write_input("book.xlsx", test::build_xlsx(parts)));
    EXPECT_EQ(out_files(), want_files);
    EXPECT_EQ(r["status"], "error") << r.dump(2);
    EXPECT_EQ(r.value("errors_count", 0), 1) << r.dump(2);
    const std::string reason = "'s1': xl/worksheets/sheet2.xml: cell A2: ";
    EXPECT_NE(r.value("first_error", "").find(reason), std::string::npos) << r.dump(2);
    std::string warnings;
    for (const auto& [name, section] : r["sheets"].items()) {
      for (const auto& e : section["logs"]) {
        if (e["level"] == "WARN") warnings += e["msg"].get<std::string>() + "\n";
      }
    }
    const size_t at = warnings.find("[CALAMINE] Sheet left out of the result: Failed to read sheet " + reason);
    ASSERT_NE(at, std::string::npos) << warnings;
    EXPECT_NE(warnings.find("(at byte ", at), std::string::npos) << warnings;
  }
}

// Ill-formed bytes in the shared strings fail the workbook: every sheet may refer to them.
TEST_F(WorkbookE2E, IllFormedSharedStringsFailTheWorkbook) {
  test::XlsxParts parts;
  parts.sheets = {{"s", test::wrap_sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="s"><v>1</v></c></row>)")}};
  parts.shared_strings = std::string("<sst><si><t>name</t></si><si><t>\0\xFF\xFE</t></si></sst>", 50);
  const std::string input = write_input("book.xlsx", test::build_xlsx(parts));
  const Json r = convert(R"({"write":{"format":"json"}})", input);
  EXPECT_EQ(r["status"], "error") << r.dump(2);
  EXPECT_NE(r.value("msg", "").find("xl/sharedStrings.xml: not well-formed XML: character U+0000 is not allowed in XML"),
            std::string::npos)
      << r.dump(2);
  EXPECT_TRUE(out_files().empty());
}

TEST_F(WorkbookE2E, NoRequestedSheetExists) {
  const std::string input = write_input("book.xlsx", workbook_bytes(three_sheets()));
  const Json r = convert(R"({"read":{"sheet_ids":[7]}})", input);
  const std::string text = "Ни один из запрошенных листов не найден: запрошены [7], в книге 3 шт. (индексы: 0, 1, 2)";
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["msg"], text);
  EXPECT_TRUE(has_msg(r["global_logs"], "ERROR", "Processing failed: " + text));
  EXPECT_TRUE(has_msg(r["sheets"]["file_processor"]["logs"], "ERROR", "Failed to start reading: " + text + " "))
      << r.dump(2);
  EXPECT_TRUE(out_files().empty());
}

TEST_F(WorkbookE2E, BrokenWorkbookIsAnError) {
  const std::string input = write_input("broken.xlsx", "PK\x03\x04 this is not a workbook");
  const Json r = convert("{}", input);
  EXPECT_EQ(r["status"], "error") << r.dump(2);
  EXPECT_TRUE(r["sheets"].contains("file_load")) << r.dump(2);
  EXPECT_TRUE(r["sheets"].contains("error_context")) << r.dump(2);
  EXPECT_TRUE(out_files().empty());
}

}  // namespace
}  // namespace gw
