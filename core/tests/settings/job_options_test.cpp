// The job options parser: defaults, fallbacks between pointers, per-sheet sections and the accepted
// shapes of values (the stages' own tests cover what each option does).
#include "settings/job_options.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

// Feeds small JSON texts to the options parser and checks the typed fields that come out. The
// helper records a failed parse without ending the test and hands back default options, so the
// remaining checks still run. The first test fixes the defaults; the later ones show which of two
// places supplies a value, how a sheet's entry changes its section, and which shapes are accepted.
// In these cases a value of the wrong shape is dropped without making the parse fail.
JobOptions parsed(const char* json) {
  auto o = parse_job_options_text(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? std::move(o).value() : JobOptions{};
}

TEST(JobOptions, DefaultsWithoutConfiguration) {
  const JobOptions o = parse_job_options(nullptr);
  EXPECT_EQ(o.read.configured_format(), std::nullopt);
  EXPECT_FALSE(o.read.is_demo);
  EXPECT_FALSE(o.read.sheet_ids.has_value());
  EXPECT_TRUE(o.read.skip_empty_rows);
  // A sheet that nobody configured still has settings: any index may be asked for and gets the
  // base ones.
  EXPECT_EQ(o.read.sheets.for_sheet(3), SheetReadSettings{});
  EXPECT_EQ(o.engine.max_memory_mb, 100u);
  EXPECT_TRUE(o.transform.float_rules.empty());
  EXPECT_EQ(o.transform.sample_size, 100u);
  EXPECT_EQ(o.transform.dirty_threshold, 0.5);
  EXPECT_EQ(o.transform.max_lost_values_percent, 10.0);
  EXPECT_FALSE(o.transform.anchor_columns.has_value());
  EXPECT_EQ(o.transform.anchor_threshold, 0.85);
  EXPECT_EQ(o.write.format_for_sheet(0), std::nullopt);
  // Compares addresses: without options, both calls must refer to the same defaults object.
  EXPECT_EQ(&options_or_defaults(nullptr), &options_or_defaults(nullptr));
  // Malformed text is reported through the result, not by an exception.
  EXPECT_FALSE(parse_job_options_text("{not json").ok());
}

TEST(JobOptions, PointerFallbacksTakeTheSecondOnlyWhenTheFirstIsAbsent) {
  // A present value of the wrong shape does not fall back.
  EXPECT_EQ(parsed(R"({"input":{"options":{"csv_delimiter":";"}},"read":{"options":{"csv_delimiter":","}}})")
                .read.csv.delimiter,
            ";");
  // The number 5 under input.options counts as present, so read.options is not consulted and the
  // delimiter stays unset.
  EXPECT_EQ(parsed(R"({"input":{"options":5},"read":{"options":{"csv_delimiter":","}}})").read.csv.delimiter,
            std::nullopt);
  // Each option is read on its own: the unusable header flag does not spoil the delimiter next to
  // it.
  EXPECT_EQ(parsed(R"({"read":{"options":{"csv_delimiter":",","csv_has_header":"no"}}})").read.csv.delimiter, ",");
  // An explicit null counts as present too, and so hides the rules under read.
  EXPECT_TRUE(parsed(R"({"transform":{"float_rules":null},"read":{"float_rules":[{"pattern":"x"}]}})")
                  .transform.float_rules.empty());
  const JobOptions rules = parsed(
      R"({"read":{"float_rules":[{"pattern":""},{"pattern":"\\d+","replaces":{",":".","n":1}},5]}})");
  // Of the three entries, the one with an empty pattern and the bare 5 are dropped. In the one
  // that is left, the replacement "n" goes as well, because its value is not a string.
  ASSERT_EQ(rules.transform.float_rules.size(), 1u);
  EXPECT_EQ(rules.transform.float_rules[0].replaces, (std::map<std::string, std::string>{{",", "."}}));
  // An entry is either a string or an object with the string under "f"; other entries are skipped
  // and the order is kept.
  EXPECT_EQ(parsed(R"({"read":{"date_formats":["%d", {"f":"%Y"}, {"g":"x"}, 7]}})").transform.date_formats,
            (std::vector<std::string>{"%d", "%Y"}));
  // The format follows a different rule from the options above: a value that is not a string is
  // passed over, and the input section is asked next.
  EXPECT_EQ(parsed(R"({"read":{"format":5},"input":{"format":"csv"}})").read.configured_format(), "csv");
  // auto_detect, when present, decides alone.
  EXPECT_FALSE(parsed(R"({"transform":{"auto_detect":"yes","auto_detect_column_type":true}})").transform.auto_detect);
  EXPECT_TRUE(parsed(R"({"transform":{"auto_detect_column_type":true}})").transform.auto_detect);
}

TEST(JobOptions, PerSheetSectionsMergeOverTheirSection) {
  const JobOptions o = parsed(R"({
    "read": {"max_read_rows": 50, "skip_empty_rows": false,
             "sheets_options": {"1": {"data_start_row": 3}, "+2": {"max_read_rows": 7}, "02": {"max_read_rows": 9},
                                "x": {"max_read_rows": 1}}},
    "transform": {"sample_size": 20, "sheets_options": {"1": {"sample_size": 0}}},
    "write": {"format": "json", "sheets_options": {"1": {"format": "csv"}, "3": {"format": "  "}}}})");
  // Sheet 1 sets only the start row 3; the limit 50 and the false flag come from the section.
  EXPECT_EQ(o.read.sheets.for_sheet(1), (SheetReadSettings{3, 50, false}));
  // "+2" and "02" name sheet 2, but only the member "2" is merged over the section.
  EXPECT_EQ(o.read.sheet_option_indices, (std::vector<uint64_t>{1, 2, 2}));
  // The limit stays 50, not 7 or 9, although sheet 2 is listed among the indices above.
  EXPECT_EQ(o.read.sheets.for_sheet(2), (SheetReadSettings{std::nullopt, 50, false}));
  EXPECT_EQ(o.read.sheets.for_sheet(9), o.read.sheets.base);
  EXPECT_EQ(o.transform.sheets.for_sheet(0).sample_size, 20u);
  // The sheet's 0 has already replaced the section's 20 in the merge, so the result is no size at
  // all and not 20. A blank format, below, does return to the section's value.
  EXPECT_EQ(o.transform.sheets.for_sheet(1).sample_size, std::nullopt);  // 0 is no size
  EXPECT_EQ(o.write.format_for_sheet(1), "csv");
  EXPECT_EQ(o.write.format_for_sheet(3), "json");  // a blank format is no choice
  EXPECT_EQ(o.write.format_for_sheet(0), "json");
}

TEST(JobOptions, ValueShapes) {
  const JobOptions o = parsed(R"({
    "read": {"sheet_ids": [2, -1, 0, 1.5, "3"], "is_demo": 1, "header_patterns": ["a", 5]},
    "transform": {"sample_size": 4294967301, "max_string_length": -1,
                  "map_column_types_by_name": {"a": "int", "b": 5},
                  "anchor_columns": {"names": ["Сумма", {"synonyms": ["sum", 1]}, 3], "threshold": "0.5"}},
    "write": {"chunk_size_mb": 2.5, "options": {"json_pretty": true, "xml_root": 7}}})");
  // Negative, fractional and quoted numbers are dropped; 0 is a valid sheet index and stays, in
  // the order given.
  EXPECT_EQ(o.read.sheet_ids, (std::vector<uint64_t>{2, 0}));
  EXPECT_FALSE(o.read.is_demo);
  EXPECT_EQ(o.read.header_patterns, (std::vector<std::string>{"a"}));
  // 4294967301 is 2^32 + 5, so 5 is left: a value that is too large is neither rejected nor
  // capped.
  EXPECT_EQ(o.transform.sample_size, 5u);  // the low 32 bits
  EXPECT_EQ(o.transform.max_string_length, std::nullopt);
  ASSERT_EQ(o.transform.column_types_by_name.size(), 2u);
  EXPECT_EQ(o.transform.column_types_by_name.at("a"), "int");
  EXPECT_EQ(o.transform.column_types_by_name.at("b"), std::nullopt);  // present, without a type
  ASSERT_TRUE(o.transform.anchor_columns.has_value());
  // The 3 is dropped. The plain string and the object both count as anchors, and the object needs
  // no name: it keeps an empty one and its string synonyms.
  ASSERT_EQ(o.transform.anchor_columns->size(), 2u);
  EXPECT_EQ((*o.transform.anchor_columns)[1].name, "");
  EXPECT_EQ((*o.transform.anchor_columns)[1].synonyms, (std::vector<std::string>{"sum"}));
  // A quoted number is not a number, so the default threshold remains.
  EXPECT_EQ(o.transform.anchor_threshold, 0.85);
  EXPECT_EQ(o.write.chunk_size_mb, std::nullopt);
  EXPECT_EQ(o.write.json_pretty, true);
  EXPECT_EQ(o.write.xml_root, std::nullopt);
}

}  // namespace
}  // namespace gw
