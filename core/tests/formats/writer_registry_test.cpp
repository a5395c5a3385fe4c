// The output-format registry: table order, look-ups by name and alias, file names only for known
// formats, alias entries that keep their own name and forward their writes.
#include "formats/writers/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/builder.h"

namespace gw {
namespace {

// Exercises the registry through its public look-ups and through real writes. Texts go in by name
// or alias, a writer or its canonical name comes out, and file names are built from that result
// alone. EchoWriter stands behind a hand-made alias entry to show what reaches the main writer,
// while the table's own aliases are checked by comparing output bytes. The last test follows
// options from parsed JSON into a WriteContext, which holds them by pointer, so the parsed object
// has to outlive the context.
TEST(WriterRegistry, AllTwelveEntriesInTableOrder) {
  const std::vector<std::string_view> expect = {"1c_VT", "1c_value_table", "csv",   "parquet", "json",   "jsonb",
                                                "json1c", "1c_json",       "xml",   "xml1c",   "1c_xml", "xlsx"};
  EXPECT_EQ(writer_names(), expect);
  auto writers = list_writers();
  ASSERT_EQ(writers.size(), 12u);
  for (const FormatWriter* w : writers) {
    EXPECT_FALSE(w->is_disabled()) << w->name();
    // The one extension is the exact name, letter case included, which is why "1c_VT" later yields
    // "sheet_3.1c_VT".
    EXPECT_EQ(w->extensions(), std::vector<std::string_view>{w->name()}) << w->name();
    if (w->name() == "xlsx") {
      // ASSERT is needed here because the next line reads element 0, which an empty list does not
      // have.
      ASSERT_EQ(w->aliases().size(), 1u);
      EXPECT_EQ(w->aliases()[0], "excel");
    } else {
      EXPECT_TRUE(w->aliases().empty()) << w->name();
    }
  }
}

TEST(WriterRegistry, FindWriterAndWriterByName) {
  struct Case {
    const char* text;
    std::optional<std::string_view> expect;
  };
  // Outer whitespace is dropped, including U+00A0 and U+2028, and letter case is ignored. A space
  // inside the name is kept, so "x lsx" misses, and so does a text that starts with the Cyrillic
  // letter U+0445 instead of a Latin x.
  const std::vector<Case> cases = {
      {"EXCEL", "xlsx"},          {"excel", "xlsx"},          {"  xlsx\t", "xlsx"},
      {"1C_VALUE_TABLE", "1c_value_table"},  // an entry of its own, not "1c_VT"
      {"1C_vt", "1c_VT"},         {"JSONB", "jsonb"},         {" JSON ", "json"},
      {"\u00a0xml1c\u2028", "xml1c"},       {"1c_XML", "1c_xml"},
      {"json5", std::nullopt},    {"", std::nullopt},         {"vt", std::nullopt},
      {"yaml", std::nullopt},     {"x lsx", std::nullopt},    {"\u0445lsx", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_writer(c.text), c.expect) << c.text;
    const FormatWriter* w = writer_by_name(c.text);
    if (c.expect) {
      // Stops before the name is read through a null pointer.
      ASSERT_NE(w, nullptr) << c.text;
      EXPECT_EQ(w->name(), *c.expect);
    } else {
      EXPECT_EQ(w, nullptr) << c.text;
    }
  }
}

TEST(WriterRegistry, FileNamesComeOnlyFromTheRegistry) {
  // The alias is resolved first, so the suffix is the entry's own name and not "excel".
  EXPECT_EQ(output_file_name(0, "excel"), "sheet_0.xlsx");
  EXPECT_EQ(output_file_name(12, " JSONB "), "sheet_12.jsonb");
  EXPECT_EQ(output_file_name(3, "1C_VT"), "sheet_3.1c_VT");
  EXPECT_EQ(output_file_name(4, "csv\n"), "sheet_4.csv");  // the registry's spelling, not the input's
  // Unknown names, and names that would reach outside the output directory, give no file at all.
  for (const char* bad : {"yaml", "", "../../etc/passwd", "json/../x", "csv\x01"}) {
    // "csv\x01" fails although "csv\n" passed above: the control character is not trimmed as
    // whitespace.
    EXPECT_EQ(output_file_name(1, bad), std::nullopt) << bad;
  }
}

// A main writer that writes a fixed text and records what it was given.
class EchoWriter final : public FormatWriter {
 public:
  std::string_view name() const override { return "echo"; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& ctx) const override {
    // Both records are taken before the empty-frame check, so a failed write leaves them behind
    // too.
    last_rows = frame.num_rows();
    last_options = ctx.options;
    ctx.report.info("echo wrote");
    if (frame.num_rows() == 0) return Error("nothing to write");
    return sink.write("rows=" + std::to_string(frame.num_rows()));
  }
  mutable size_t last_rows = 0;
  // Keeps the caller's address and no copy, so it is good only while those options live.
  mutable const WriteOptions* last_options = nullptr;
};

TEST(WriterRegistry, AliasEntriesKeepTheirNameAndForwardWrites) {
  EchoWriter main;
  // The alias forwards to this very object, as the check on main.last_options shows, so main is
  // declared first and destroyed last.
  auto alias = make_alias_writer("jsonb", main);
  EXPECT_EQ(alias->name(), "jsonb");
  EXPECT_EQ(alias->extensions(), std::vector<std::string_view>{"jsonb"});
  EXPECT_TRUE(alias->aliases().empty());

  auto frame = DataFrame::make({"a"}, {make_int64_column({1, 2, 3})});
  ASSERT_TRUE(frame.ok());
  ReportHandle report("sheet_0");
  const Json config = Json::parse(R"({"write": {"options": {"json_pretty": true}}})");
  const WriteOptions options = parse_job_options(&config).write;
  StringSink sink;
  ASSERT_TRUE(alias->write(*frame, sink, WriteContext{report, &options}).ok());
  EXPECT_EQ(sink.data(), "rows=3");
  // Comparing addresses proves that the context's pointer is passed on untouched, not merely that
  // equal options arrive.
  EXPECT_EQ(main.last_options, &options);
  EXPECT_EQ(report.snapshot().logs.at(0).msg, "echo wrote");

  // The main writer's error comes back unchanged.
  auto empty = DataFrame::make({"a"}, {make_int64_column({})});
  ASSERT_TRUE(empty.ok());
  StringSink other;
  // A null options pointer is a valid context; the error here comes from the frame having no rows.
  auto st = alias->write(*empty, other, WriteContext{report, nullptr});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "nothing to write");
}

TEST(WriterRegistry, TableAliasEntriesShareTheirMainWritersBytes) {
  auto frame = DataFrame::make({"a"}, {make_int64_column({1})});
  ASSERT_TRUE(frame.ok());
  ReportHandle report("sheet_0");
  // Spelling out std::pair in the first element fixes the element type for the bare braces after
  // it.
  for (auto [alias, main] : {std::pair{"1c_value_table", "1c_VT"}, {"jsonb", "json"}, {"1c_json", "json1c"},
                             {"1c_xml", "xml1c"}}) {
    StringSink a, m;
    Status sa = writer_by_name(alias)->write(*frame, a, WriteContext{report, nullptr});
    Status sm = writer_by_name(main)->write(*frame, m, WriteContext{report, nullptr});
    // Success itself is not required: both entries must agree on the outcome, the bytes and, on
    // failure, the message.
    EXPECT_EQ(sa.ok(), sm.ok()) << alias;
    EXPECT_EQ(a.data(), m.data()) << alias;
    if (!sa.ok()) {
      EXPECT_EQ(sa.error().message(), sm.error().message()) << alias;
    }
  }
}

TEST(WriteContext, OptionsComeFromTheWholeConfiguration) {
  ReportHandle report("sheet_0");
  Json config = Json::parse(R"({"write": {"options": {"csv_delimiter": ";", "csv_has_header": false,
                                         "json_pretty": "yes", "xml/root": "r"},
                             "sheets_options": {"0": {"options": {"csv_delimiter": ","}}}}})");
  const WriteOptions options = parse_job_options(&config).write;
  WriteContext ctx{report, &options};
  EXPECT_EQ(ctx.write_options().csv_delimiter, ";");  // not the sheet's entry
  // The field is an optional, so an unset value would not equal false; this shows the key was
  // really read.
  EXPECT_EQ(ctx.write_options().csv_has_header, false);
  EXPECT_EQ(ctx.write_options().json_pretty, std::nullopt);  // a text is no boolean
  EXPECT_EQ(ctx.write_options().xml_root, std::nullopt);     // "xml/root" is another key

  // Without options the accessor still returns an object, with these fields unset.
  WriteContext none{report, nullptr};
  EXPECT_EQ(none.write_options().csv_delimiter, std::nullopt);
  EXPECT_EQ(none.write_options().json_pretty, std::nullopt);
}

}  // namespace
}  // namespace gw
