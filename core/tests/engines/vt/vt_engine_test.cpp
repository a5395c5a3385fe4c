// VtEngine: the cached sheet and the column kinds a load leaves, empty rows, the row limit, a failed
// load leaving the cache alone, the refusals and the factory's choice.
#include "engines/vt/vt_engine.h"

#include <gtest/gtest.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "preprocessing/type_detection.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

// Copies the text into a shared, read-only buffer, so the bytes do not depend on the lifetime of
// the string passed in.
SharedBytes bytes(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }
JobOptionsPtr config(const char* json) { return test::options_of(json); }

// Four columns (text, number, boolean, date) and four rows; the third row is empty.
constexpr std::string_view kDoc =
    R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{4,{0,"t",{"Pattern",{"S",1024,1}},"",0},)"
    R"({1,"n",{"Pattern",{"N"}},"",0},{2,"b",{"Pattern",{"B"}},"",0},{3,"d",{"Pattern",{"D"}},"",0}}, )"
    R"({2,4,0,0,1, 1, 2, 2, 3, 3, {1,4, )"
    R"({2,0,4,{"S","a"},{"N",1},{"B",1},{"D",20240131000000},0},)"
    R"({2,1,4,{"S","b"},{"N",2.5},{"B",0},{"D",20240201000000},0},)"
    R"({2,2,4,{"U"},{"N",},{"U"},{"D",00010101000000},0},)"
    R"({2,3,4,{"S","c"},{"N",3},{"B",1},{"D",20240202000000},0}}, 3,3 },{0,0}}} )";

// Matches the whole message and ignores the log level.
bool has_line(const ReportHandle& r, const std::string& msg) {
  for (const auto& e : r.snapshot().logs) {
    if (e.msg == msg) return true;
  }
  return false;
}

TEST(VtEngine, LoadStoresOneFrameAndItsKinds) {
  // Null options leave the defaults in force, and those include dropping empty rows.
  VtEngine engine(nullptr);
  SharedCacheHandle cache;
  ReportHandle report("vt");
  ASSERT_TRUE(engine.load_file_into_cache(bytes(kDoc), "in.vt", cache, report).ok());
  EXPECT_EQ(engine.last_column_types(),
            (ColumnKinds{ColumnKind::String, ColumnKind::Number, ColumnKind::Boolean, ColumnKind::Date}));
  auto cached = cache.read_recovering()->get(0);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cache.read_recovering()->sheet_name(0), "1c_vt");
  EXPECT_EQ(cache.read_recovering()->engine_name(), "vt");
  // The third record holds two `{"U"}` blocks, an empty number and the date 00010101000000. All
  // four read as null, so the row is dropped and three of four remain.
  EXPECT_EQ(cached->as_frame()->num_rows(), 3u);
  EXPECT_TRUE(has_line(report, "[VT] read.skip_empty_rows=true: удалено 1 полностью пустых строк"));
  // The parsed line counts rows before empty ones are removed, hence 4 here against 3 in the
  // cached frame.
  EXPECT_TRUE(has_line(report, "[VT] разобрано: 4 строк × 4 колонок"));

  auto read = engine.read_sheet_from_cached_data(*cached, 0, 10, std::nullopt, report);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->frame.num_rows(), 3u);  // data_start_row changes nothing
  EXPECT_EQ(read->column_names, (std::vector<std::string>{"t", "n", "b", "d"}));
  // A limit of 0 is a real limit, unlike an absent one: no rows come back, but the four columns
  // stay.
  auto none = engine.read_sheet_from_cached_data(*cached, 0, std::nullopt, 0, report);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->frame.num_rows(), 0u);
  EXPECT_EQ(none->frame.num_columns(), 4u);
  EXPECT_TRUE(has_line(report, "VT read limit applied: 0 rows of 3 (read.max_read_rows)"));
  EXPECT_EQ(engine.last_column_types()->size(), 4u);  // a limit does not change the record

  // A copy starts with the record; a cell grid is refused.
  auto copy = engine.clone_box();
  EXPECT_EQ(copy->last_column_types(), engine.last_column_types());
  // The refusal comes back as an error result, and its text names the engine so the mismatch can
  // be traced.
  auto refused = copy->read_sheet_from_cached_data(CachedData{}, 0, std::nullopt, std::nullopt, report);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "VT: неверный тип кэша для движка «таблица значений»");
}

TEST(VtEngine, SettingsRefusalsAndFailedLoads) {
  // The text "false" is not a boolean, so the setting is ignored and the default of true holds.
  EXPECT_TRUE(VtEngine(config(R"({"read": {"skip_empty_rows": "false"}})")).skip_empty_rows());
  VtEngine keep(config(R"({"read": {"skip_empty_rows": false}})"));
  SharedCacheHandle cache;
  ReportHandle report("vt");
  ASSERT_TRUE(keep.load_file_into_cache(bytes(kDoc), "in.vt", cache, report).ok());
  // With the option off, the null row stays in the cached frame.
  EXPECT_EQ(cache.read_recovering()->get(0)->as_frame()->num_rows(), 4u);

  VtEngine engine(nullptr);
  SharedCacheHandle fresh;
  // The first 40 characters end one short of the full identifier, so parsing fails before any
  // column is read.
  Status st = engine.load_file_into_cache(bytes(kDoc.substr(0, 40)), "in.vt", fresh, report);
  ASSERT_FALSE(st.ok());
  // A failed load must leave no trace: no sheet, no engine name and no column kinds. Anything
  // written before parsing succeeds would show up here.
  EXPECT_FALSE(fresh.read_recovering()->get(0).has_value());
  EXPECT_FALSE(fresh.read_recovering()->engine_name().has_value());
  EXPECT_FALSE(engine.last_column_types().has_value());

  // Neither call needs the file to exist. Loading a path succeeds without effect, and the sheet
  // list is a fixed single name.
  EXPECT_TRUE(engine.load_file("nowhere").ok());
  EXPECT_EQ(engine.sheet_names("/does/not/exist.vt").value(), (std::vector<std::string>{"1c_vt"}));
  EXPECT_EQ(engine.read_sheet("x", 0).error().message(),
            "Direct read_sheet not supported. Use load_file_into_cache + read_sheet_from_cached_data");
  EXPECT_EQ(engine.memory_profile(), (MemoryProfile{8388608, 3.0f}));

  ReportHandle selection("engine_selection");
  // The factory gets default options and no job configuration, so the choice rests on the file
  // name and bytes.
  EXPECT_EQ(create_engine(EngineOptions{}, bytes(kDoc), "table.1CVT", nullptr, selection)->name(), "vt");
}

}  // namespace
}  // namespace gw
