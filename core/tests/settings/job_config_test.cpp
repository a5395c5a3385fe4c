// Job-configuration look-ups, per-sheet section merging and the input format of a run.
#include "settings/job_config.h"
#include "settings/job_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw {
namespace {

// Follows a job configuration from JSON text to the settings of one sheet and the input format of
// a run. Pointer look-ups and typed readers come first, then the merge rules, then the per-sheet
// sections, where a sheet's entry is laid over its section. The last test goes through
// parse_job_options and resolve_input_format. Several checks compare dumped text, so they rely on
// Json keeping its members in insertion order. Each test parses its own documents and shares
// nothing with the others.
Json parse(const char* text) { return Json::parse(text); }

TEST(JsonPointer, LooksUpObjectsArraysAndEscapes) {
  Json doc = parse(R"({"read": {"engine": "csv", "sheet_ids": [3, 5], "a/b": 1, "m~n": 2, "": 7}, "n": null})");
  struct Case {
    const char* pointer;
    const char* expect;  // dumped JSON, or nullptr for absent
  };
  const std::vector<Case> cases = {
      {"", nullptr},  // root, checked below
      {"/read/engine", R"("csv")"},
      {"/read/sheet_ids/1", "5"},
      {"/read/sheet_ids/2", nullptr},    // out of range
      {"/read/sheet_ids/01", nullptr},   // leading zero is not an index
      {"/read/sheet_ids/-", nullptr},
      {"/read/a~1b", "1"},
      {"/read/m~0n", "2"},
      {"/read/", "7"},                   // the empty key
      {"/read/engine/x", nullptr},       // through a scalar
      {"/n", "null"},
      {"/n/x", nullptr},
      {"/missing", nullptr},
      {"read/engine", nullptr},          // no leading slash
      {"/read/m~2n", nullptr},           // bad escape
      {"/read/m~", nullptr},
  };
  // Compares addresses: the empty pointer yields the document itself, not a copy.
  EXPECT_EQ(json_at(doc, ""), &doc);
  for (const auto& c : cases) {
    // The root row holds nullptr, which below would mean "absent", although the empty pointer does
    // find a value. It is skipped here because the address check above covers it.
    if (std::string(c.pointer).empty()) continue;
    const Json* v = json_at(doc, c.pointer);
    if (c.expect == nullptr) {
      EXPECT_EQ(v, nullptr) << c.pointer;
    } else {
      ASSERT_NE(v, nullptr) << c.pointer;
      // Dumping keeps types apart, as the string "csv" keeps its quotes. It also separates a JSON
      // null that is present, which dumps as null, from a missing value, which is a null pointer.
      EXPECT_EQ(v->dump(), c.expect) << c.pointer;
    }
  }
  // A null document reads as absent, so the result of one look-up can be passed to the next
  // without a check.
  EXPECT_EQ(json_at(static_cast<const Json*>(nullptr), "/read"), nullptr);
}

TEST(JsonPointer, TypedReadersTreatOtherShapesAsAbsent) {
  Json doc = parse(R"({"s": "x", "e": "", "b": true, "i": 7, "neg": -5, "f": 2.5, "whole": 5.0,
                       "big": 18446744073709551615, "sn": "5", "arr": [1], "obj": {}})");
  const Json* d = &doc;
  EXPECT_EQ(json_string_at(d, "/s"), "x");
  EXPECT_EQ(json_string_at(d, "/e"), "");
  EXPECT_EQ(json_string_at(d, "/i"), std::nullopt);
  EXPECT_EQ(json_bool_at(d, "/b"), true);
  EXPECT_EQ(json_bool_at(d, "/i"), std::nullopt);
  EXPECT_EQ(json_u64_at(d, "/i"), 7u);
  // This is 2^64 - 1, the largest value the type holds; going through a signed integer or a double
  // would change it.
  EXPECT_EQ(json_u64_at(d, "/big"), 18446744073709551615ull);
  EXPECT_EQ(json_u64_at(d, "/neg"), std::nullopt);
  EXPECT_EQ(json_u64_at(d, "/f"), std::nullopt);
  // The number's JSON form decides, not its value: 5.0 is stored as floating point and is not
  // accepted as an integer, even though it is whole.
  EXPECT_EQ(json_u64_at(d, "/whole"), std::nullopt);
  EXPECT_EQ(json_u64_at(d, "/sn"), std::nullopt);
  EXPECT_EQ(json_f64_at(d, "/f"), 2.5);
  // The floating-point reader is the wider one: it takes integers too, negative ones included.
  EXPECT_EQ(json_f64_at(d, "/neg"), -5.0);
  EXPECT_EQ(json_f64_at(d, "/s"), std::nullopt);
  EXPECT_NE(json_array_at(d, "/arr"), nullptr);
  EXPECT_EQ(json_array_at(d, "/obj"), nullptr);
  EXPECT_NE(json_object_at(d, "/obj"), nullptr);
  EXPECT_EQ(json_object_at(d, "/arr"), nullptr);
  EXPECT_EQ(json_member(d, "s")->get<std::string>(), "x");
  // Member look-up works on objects only. The key "0" finds nothing in the array, whereas a
  // pointer token "0" would be taken as an index.
  EXPECT_EQ(json_member(json_at(d, "/arr"), "0"), nullptr);
}

TEST(DeepMerge, MergeRulesAndMemberOrder) {
  const std::string_view kSkip[] = {"engine", "format"};
  struct Case {
    const char* name;
    const char* base;
    const char* overlay;
    bool with_skip;
    const char* expect;  // exact dump: member order matters
  };
  const std::vector<Case> cases = {
      {"replace in place keeps position", R"({"a":1,"b":2,"c":3})", R"({"b":20})", false, R"({"a":1,"b":20,"c":3})"},
      {"new keys appended in overlay order", R"({"a":1})", R"({"z":1,"b":2})", false, R"({"a":1,"z":1,"b":2})"},
      {"objects merge recursively", R"({"o":{"x":1,"y":2},"k":0})", R"({"o":{"y":3,"w":4}})", false,
       R"({"o":{"x":1,"y":3,"w":4},"k":0})"},
      {"arrays replaced whole", R"({"a":[1,2,3]})", R"({"a":[9]})", false, R"({"a":[9]})"},
      {"null replaces", R"({"d":5,"o":{"x":1}})", R"({"d":null,"o":null})", false, R"({"d":null,"o":null})"},
      {"scalar replaces object", R"({"o":{"x":1}})", R"({"o":7})", false, R"({"o":7})"},
      {"object replaces scalar", R"({"o":7})", R"({"o":{"x":1}})", false, R"({"o":{"x":1}})"},
      {"skip list at top level", R"({"engine":"calamine","n":1})", R"({"engine":"polars","format":"csv","n":2})",
       true, R"({"engine":"calamine","n":2})"},
      {"skip list not applied below the top", R"({"opt":{"engine":"a"}})", R"({"opt":{"engine":"b","format":"c"}})",
       true, R"({"opt":{"engine":"b","format":"c"}})"},
      {"non-object base: overlay wins", R"([1,2])", R"({"a":1})", false, R"({"a":1})"},
      {"non-object overlay wins, unfiltered", R"({"a":1})", R"("text")", true, R"("text")"},
  };
  for (const auto& c : cases) {
    // An empty skip list filters nothing. With the list, the overlay's engine "polars" and format
    // "csv" are both ignored: the base keeps "calamine", no format is added, and only n changes
    // from 1 to 2.
    Json merged = deep_merge(parse(c.base), parse(c.overlay), c.with_skip ? SkipList(kSkip) : SkipList());
    // Comparing text checks member order as well as values: overlay keys z and b land after a in
    // the overlay's order, while a replaced b stays between a and c.
    EXPECT_EQ(merged.dump(), c.expect) << c.name;
  }
}

TEST(MergeSection, PresenceCasesCopyInputs) {
  const std::string_view kSkip[] = {"format"};
  Json base = parse(R"({"a":1,"o":{"x":1}})");
  Json overlay = parse(R"({"format":"csv","o":{"y":2}})");
  // The overlay's format is skipped, and the two "o" objects are joined, so x survives beside the
  // new y.
  EXPECT_EQ(merge_section(&base, &overlay, kSkip).dump(), R"({"a":1,"o":{"x":1,"y":2}})");
  EXPECT_EQ(merge_section(&base, nullptr, kSkip).dump(), base.dump());
  EXPECT_EQ(merge_section(nullptr, &overlay, kSkip).dump(), overlay.dump());  // overlay alone: unfiltered
  // With neither side present the result is an empty object, not null.
  EXPECT_EQ(merge_section(nullptr, nullptr, kSkip).dump(), "{}");
  // The inputs are left as they were.
  EXPECT_EQ(base.dump(), R"({"a":1,"o":{"x":1}})");
  EXPECT_EQ(overlay.dump(), R"({"format":"csv","o":{"y":2}})");
}

TEST(SectionForSheet, PerSheetOverridesAndSkipLists) {
  // One document serves all the cases below. Sheet 2 overrides a row limit, sheet 1 tries to set
  // members that a sheet may not choose, and sheet 4 sets a null. The keys "01" and " 5" look like
  // sheet numbers but match no sheet.
  auto config = std::make_shared<const Json>(parse(R"({
    "read": {"max_read_rows": 1000, "data_start_row": 3, "format": "xlsx", "engine": "calamine",
             "sheets_options": {"2": {"max_read_rows": 5000},
                                "1": {"engine": "polars", "format": "csv", "sheet_ids": [9], "is_demo": true},
                                "4": {"data_start_row": null},
                                "01": {"max_read_rows": 1}, " 5": {"max_read_rows": 1}}},
    "transform": {"sheets_options": {"1": {"strict_mode": true, "format": "x"}}},
    "write": {"format": "1c_VT", "options": {"csv_delimiter": ";", "json_pretty": true}, "cols": [1, 2],
              "sheets_options": {"1": {"format": "json", "engine": "e",
                                       "options": {"csv_delimiter": ","}, "cols": [3]}}}
  })"));
  const Json* c = config.get();

  // Sheet 2 replaces the section's 1000 with 5000. Sheets 0 and 3 have no entry and keep 1000.
  EXPECT_EQ(read_section_for_sheet(c, 2)["max_read_rows"], 5000);
  EXPECT_EQ(read_section_for_sheet(c, 0)["max_read_rows"], 1000);
  EXPECT_EQ(read_section_for_sheet(c, 3)["max_read_rows"], 1000);

  // Engine, format, sheet list and demo flag never come from a sheet's read entry.
  Json r1 = read_section_for_sheet(c, 1);
  EXPECT_EQ(r1["engine"], "calamine");
  EXPECT_EQ(r1["format"], "xlsx");
  // The section itself has neither of these two members, so their absence shows that the sheet's
  // values were dropped and not merely outvoted by the section.
  EXPECT_FALSE(r1.contains("sheet_ids"));
  EXPECT_FALSE(r1.contains("is_demo"));

  // A null in the sheet's entry replaces the section's value; readers then see no data start row.
  Json r4 = read_section_for_sheet(c, 4);
  EXPECT_TRUE(r4["data_start_row"].is_null());
  EXPECT_EQ(json_u64_at(&r4, "/data_start_row"), std::nullopt);

  // Keys with a leading zero or blank never name a sheet.
  EXPECT_EQ(read_section_for_sheet(c, 5)["max_read_rows"], 1000);

  Json t1 = transform_section_for_sheet(c, 1);
  EXPECT_EQ(t1["strict_mode"], true);
  // The transform section has no format of its own, so this one could only have come from the
  // sheet's entry.
  EXPECT_FALSE(t1.contains("format"));

  // The write section lets a sheet choose its format; options merge member by member, arrays replace.
  Json w1 = write_section_for_sheet(c, 1);
  EXPECT_EQ(w1["format"], "json");
  // The engine is still filtered out here, although the format beside it is accepted.
  EXPECT_FALSE(w1.contains("engine"));
  EXPECT_EQ(w1["options"].dump(), R"({"csv_delimiter":",","json_pretty":true})");
  EXPECT_EQ(w1["cols"].dump(), "[3]");
  // The format keeps the spelling of the configuration; merging does not turn it into a canonical
  // name.
  EXPECT_EQ(write_section_for_sheet(c, 0)["format"], "1c_VT");

  // The typed options of sheet 1 are those of its merged sections.
  const JobOptions options = parse_job_options(c);
  EXPECT_EQ(options.write.format_for_sheet(1), "json");
  EXPECT_EQ(options.write.format_for_sheet(0), "1c_VT");
  // Sheet 1 sets no row limit, and " 5" is not the key of sheet 5, so both get the section's 1000
  // in the typed options as well.
  EXPECT_EQ(options.read.sheets.for_sheet(1).max_read_rows, 1000u);
  EXPECT_EQ(options.read.sheets.for_sheet(5).max_read_rows, 1000u);
}

TEST(SectionForSheet, MissingOrMisshapenSectionsGiveEmptyObjects) {
  const std::vector<const char*> docs = {"null", "[]", "{}", R"({"read": {"sheets_options": [1]}})",
                                         R"({"read": 5})"};
  for (const char* text : docs) {
    Json doc = parse(text);
    Json r = read_section_for_sheet(&doc, 0);
    // A read section that is present comes back unchanged, even when it is the number 5, so
    // callers cannot assume they get an object. Sheet 0 also shows that a list is not taken for
    // sheet entries: [1] has an element at index 0, yet it is not merged.
    if (doc.is_object() && doc.contains("read")) {
      EXPECT_EQ(r, doc["read"]) << text;  // the section as it stands, no overlay
    } else {
      EXPECT_EQ(r.dump(), "{}") << text;
    }
  }
  // A null configuration behaves like an empty one, whatever the sheet number.
  EXPECT_EQ(write_section_for_sheet(nullptr, 3).dump(), "{}");
  EXPECT_EQ(transform_section_for_sheet(nullptr, 0).dump(), "{}");
}

TEST(InputFormat, ConfiguredNameThenExtensionThenXlsx) {
  struct Case {
    const char* config;
    const char* path;
    std::optional<std::string> configured;
    const char* format;
  };
  const std::vector<Case> cases = {
      {R"({"read": {"format": "CSV"}})", "/in/data.xlsx", "CSV", "csv"},
      {R"({"read": {"format": " ndjson "}})", "x", " ndjson ", "jsonl"},
      {R"({"read": {"format": "weird"}})", "/in/data.parquet", "weird", "parquet"},
      {R"({"read": {"format": "weird"}})", "/in/data", "weird", "xlsx"},
      {R"({})", "/in/noext", std::nullopt, "xlsx"},
      {R"({"input": {"format": "json"}})", "/in/a.csv", "json", "json"},
      {R"({"read": {"format": 5}, "input": {"format": "json"}})", "/in/a.csv", "json", "json"},
      {R"({"read": {"format": ""}, "input": {"format": "json"}})", "/in/a.TXT", "", "csv"},
      {R"({"read": {"format": "excel"}})", "/in/a.ods", "excel", "ods"},  // output alias only
      {"null", "/dir.v2/file", std::nullopt, "xlsx"},
      {"null", "/in/a.1C_VT", std::nullopt, "1c_vt"},
      {"null", "/in/a.\xff", std::nullopt, "xlsx"},
  };
  for (const auto& c : cases) {
    Json doc = parse(c.config);
    // The configured name is returned as written, blanks and case included. Trimming and alias
    // look-up happen when the format is resolved, so " ndjson " stays as it is here and becomes
    // jsonl below.
    const std::optional<std::string> configured = parse_job_options(&doc).read.configured_format();
    EXPECT_EQ(configured, c.configured) << c.config;
    // The configured name wins if it resolves, then the path's extension, then xlsx: "weird" gives
    // parquet for data.parquet but xlsx for a path without an extension. An empty read format
    // still counts as configured and hides the input one, so a.TXT gives csv and not json. A read
    // format of 5 is no string, so the input format is used instead.
    EXPECT_EQ(resolve_input_format(configured, c.path), c.format) << c.config << " " << c.path;
  }
  EXPECT_EQ(parse_job_options(nullptr).read.configured_format(), std::nullopt);
}

}  // namespace
}  // namespace gw
