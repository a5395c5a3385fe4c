// Sheet output: format choice and file names, the write-then-rename guarantee (no partial or stray
// file on any failure), the figures and stages a write leaves in its section, and the demo payload.
#include "pipeline/sheet_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "frame/builder.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

// Row i holds the text "item i" and the number i * 10, so the default three rows give item 0 to
// item 2 with 0, 10 and 20. No cell is null. With rows = 0 both columns are empty but the frame
// still has its two column names, which the throughput test relies on.
DataFrame sample_frame(size_t rows = 3) {
  std::vector<std::optional<std::string>> names;
  std::vector<std::optional<int64_t>> qty;
  for (size_t i = 0; i < rows; ++i) {
    names.push_back("item " + std::to_string(i));
    qty.push_back(static_cast<int64_t>(i * 10));
  }
  return DataFrame::make({"name", "qty"}, {make_string_column(names), make_int64_column(qty)}).value();
}

Json parse(const char* text) { return Json::parse(text); }

// Owns a fresh directory for one test and deletes it with its contents when the object goes out of
// scope, including after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gw_sheet_output_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Lists directories as well as files, at any depth and relative to the root, so a stray
  // temporary file shows up wherever it was left. The set makes comparisons independent of the
  // directory's iteration order.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path_)) out.insert(fs::relative(e.path(), path_).string());
    return out;
  }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes exact, so the size of the result can be compared with the reported
// file size. A missing file reads as empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches only the start of a message, because many of the lines end in timings or sizes that
// change from run to run.
bool has_log(const SheetReport& r, LogLevel level, std::string_view prefix) {
  for (const auto& e : r.logs) {
    if (e.level == level && e.msg.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Keeps the recorded order. A stage is entered when its timer ends, so an inner stage comes before
// the one around it.
std::vector<std::string> stage_names(const SheetReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.stages) out.push_back(s.name);
  return out;
}

// Writers of our own for the failure paths and the demo table.
class ScriptedWriter final : public FormatWriter {
 public:
  // The name is held as a view, so the caller must pass storage that outlives the writer; string
  // literals do.
  ScriptedWriter(std::string_view name, std::string text, bool fail) : name_(name), text_(std::move(text)), fail_(fail) {}
  std::string_view name() const override { return name_; }
  // Ignores the frame and sends the fixed text. The timer is created first so that its stage is
  // recorded on every return, and the failure comes after the sink has taken the text, which makes
  // it a failure in the middle of a write.
  Status write(const DataFrame&, ByteSink& sink, const WriteContext& context) const override {
    StageTimer own(context.report, std::string("Write:") + std::string(name_));
    GW_RETURN_IF_ERROR(sink.write(text_));
    if (fail_) return Error("disk quota exceeded half way");
    return Status::success();
  }

 private:
  std::string_view name_;
  std::string text_;
  bool fail_;
};

// Takes the place of the real format lookup. The match is exact and an unknown name gives nullptr.
// The writers are static because callers keep using the returned pointer after this function has
// returned.
const FormatWriter* scripted_lookup(std::string_view name) {
  static const ScriptedWriter ok("good", "payload", false);
  // Hands over 100000 bytes before it reports the error, so output has really begun when the write
  // fails.
  static const ScriptedWriter failing("broken", std::string(100000, 'x'), true);
  static const ScriptedWriter vt("1c_VT", "vt text", false), csv("csv", "a;b", false), json("json", "[]", false),
      xml("xml", "<x/>", false), xml1c("xml1c", "<v/>", false), json1c("json1c", "{}", false);
  for (const FormatWriter* w : {static_cast<const FormatWriter*>(&ok), static_cast<const FormatWriter*>(&failing),
                                static_cast<const FormatWriter*>(&vt), static_cast<const FormatWriter*>(&csv),
                                static_cast<const FormatWriter*>(&json), static_cast<const FormatWriter*>(&xml),
                                static_cast<const FormatWriter*>(&xml1c), static_cast<const FormatWriter*>(&json1c)}) {
    if (w->name() == name) return w;
  }
  return nullptr;
}

// The bytes 0xff and 0xfe never occur in valid UTF-8, so only the json text is unusable; the other
// formats come from the usual lookup.
const FormatWriter* demo_with_bad_utf8(std::string_view name) {
  static const ScriptedWriter bad_json("json", "\xff\xfe", false);
  if (name == "json") return &bad_json;
  return scripted_lookup(name);
}

// Hides one format that the demo needs and leaves the rest available.
const FormatWriter* demo_missing_xml(std::string_view name) { return name == "xml" ? nullptr : scripted_lookup(name); }

// The write options of a configuration, kept for the test's duration.
const WriteOptions& options_of(const Json& config) {
  // Callers hold references into this list. Growing the vector moves the unique_ptrs but not the
  // options they own, so references handed out earlier stay valid.
  static std::vector<std::unique_ptr<WriteOptions>> kept;
  kept.push_back(std::make_unique<WriteOptions>(parse_job_options(&config).write));
  return *kept.back();
}

// The sheet's own format is tried first, then the one for the whole job, then 1c_VT. A value that
// is not a string, or is empty or blank, counts as not given: "  " on the sheet over "json" on the
// job gives json, while 5 on the job gives 1c_VT.
TEST(SheetOutput, FormatChoice) {
  const struct {
    const char* config;
    const char* sheet_write;
    const char* expected;
  } cases[] = {
      {"{}", "{}", "1c_VT"},
      {R"({"write":{"format":"EXCEL"}})", "{}", "EXCEL"},
      {R"({"write":{"format":"json"}})", R"({"format":"csv"})", "csv"},  // the sheet's own wins
      {R"({"write":{"format":5}})", "{}", "1c_VT"},
      {R"({"write":{"format":{"a":1}}})", R"({"format":null})", "1c_VT"},
      // The gateway always sends write.format, empty when the client chose none.
      {R"({"write":{"format":""}})", R"({"format":""})", "1c_VT"},
      {R"({"write":{"format":"json"}})", R"({"format":"  "})", "json"},
  };
  for (const auto& c : cases) {
    Json config = parse(c.config);
    // Indexing creates the missing levels, so even the "{}" configuration gains an entry for sheet
    // 4. The key is the sheet index as text and must match the index passed to sheet_output_format
    // below.
    config["write"]["sheets_options"]["4"] = parse(c.sheet_write);
    const WriteOptions options = parse_job_options(&config).write;
    // The choice only picks a name: EXCEL comes back with its case kept. Case folding and the
    // refusal of unknown formats belong to the write and are tested further down.
    EXPECT_EQ(sheet_output_format(&options, 4), c.expected) << c.config << " " << c.sheet_write;
  }
  EXPECT_EQ(sheet_output_format(nullptr, 0), "1c_VT");
}

TEST(SheetOutput, DefaultFormatWritesSheetFileWithFiguresAndStages) {
  TempDir dir;
  const std::string out = (dir.path() / "nested" / "data").string();  // missing parents are created
  ReportHandle section("write");
  ASSERT_TRUE(write_sheet(nullptr, sample_frame(), out, 3, section).ok());

  // The set is compared whole, so a leftover temporary file beside the sheet would fail the test
  // too.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"nested", "nested/data", "nested/data/sheet_3.1c_VT"}));
  const std::string text = read_file(fs::path(out) / "sheet_3.1c_VT");
  EXPECT_NE(text.find("item 2"), std::string::npos);

  const SheetReport r = section.snapshot();
  EXPECT_TRUE(has_log(r, LogLevel::Info, "Writing sheet 3 as format: 1c_VT"));
  EXPECT_TRUE(has_log(r, LogLevel::Info,
                      "Starting file write: " + out + "/sheet_3.1c_VT, format: 1c_VT, compression: none"));
  EXPECT_TRUE(has_log(r, LogLevel::Info, "📁 File size: "));
  EXPECT_EQ(r.stats.at("sheet_idx"), 3.0);
  EXPECT_EQ(r.stats.at("input_rows"), 3.0);
  // The figure is in units of 1024 * 1024 bytes and is checked against the bytes read back from
  // the finished file.
  EXPECT_DOUBLE_EQ(r.stats.at("file_size_mb"), static_cast<double>(text.size()) / 1024 / 1024);
  for (const char* key : {"1c_VT_time_ms", "write_time_ms"}) EXPECT_TRUE(r.stats.count(key)) << key;
  // The writer's own stage, then serialisation, then the whole write.
  const auto stages = stage_names(r);
  // Needed before the next line, where size() - 2 would wrap around on a shorter list. Counting
  // from the end leaves open how many stages the writer itself records.
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[stages.size() - 2], "Serializing to 1c_VT");
  EXPECT_EQ(stages.back(), "Write:Total");
}

TEST(SheetOutput, AliasesAreCaseInsensitiveAndNameTheFileCanonically) {
  TempDir dir;
  // The name is trimmed and lowercased, but the alias is not turned into 1c_VT: the extension
  // becomes 1c_value_table.
  const Json config = parse(R"({"write":{"format":"  1C_VALUE_TABLE "}})");
  ReportHandle section("write");
  ASSERT_TRUE(write_sheet(&options_of(config), sample_frame(), dir.path().string(), 1, section).ok());
  EXPECT_EQ(dir.files(), (std::set<std::string>{"sheet_1.1c_value_table"}));
  EXPECT_TRUE(has_log(section.snapshot(), LogLevel::Info, "Writing sheet 1 as format: 1c_value_table"));
}

TEST(SheetOutput, UnknownFormatFailsWithoutCreatingAnyFile) {
  TempDir dir;
  // The format ends up as the file's extension, so names with slashes would turn into extra path
  // components if they got that far. They are refused just like the plain unknown name, and the
  // message repeats them unchanged.
  for (const char* format : {"foo", "../escape", "1c_VT/../../x"}) {
    const Json config = Json{{"write", Json{{"format", format}}}};
    ReportHandle section("write");
    const Status st = write_sheet(&options_of(config), sample_frame(), dir.path().string(), 3, section);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("Format ") + format + " not supported");
    // The refusal comes before serialisation starts, so the timer around the whole write is the
    // only one that leaves a stage.
    EXPECT_EQ(stage_names(section.snapshot()), std::vector<std::string>{"Write:Total"});
  }
  EXPECT_TRUE(dir.files().empty());
  EXPECT_TRUE(fs::exists(dir.path()));

  const Json config = parse(R"({"write":{"format":"foo"}})");
  ReportHandle section("write");
  // write_to_path takes the full file name from the caller but still reads the format from the
  // options, so the same refusal has to hold there.
  EXPECT_EQ(write_to_path(&options_of(config), sample_frame(), (dir.path() / "x.out").string(), section).error().message(),
            "Format foo not supported");
  EXPECT_TRUE(dir.files().empty());
}

TEST(SheetOutput, FailedWriteLeavesNoPartialFileAndKeepsAnOlderOne) {
  TempDir dir;
  const fs::path target = dir.path() / "sheet_0.broken";
  {
    // The block closes the stream, which puts the old content on disk before the write under test
    // begins.
    std::ofstream old(target);
    old << "previous run";
  }
  ReportHandle section("write");
  // The target already exists and the writer fails after 100000 bytes. The old content survives
  // only because the new bytes go to another file, which replaces the target after success.
  const Status st = write_frame_to_file(nullptr, sample_frame(), target.string(), "broken", section, &scripted_lookup);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk quota exceeded half way");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"sheet_0.broken"}));  // no temporary file left
  EXPECT_EQ(read_file(target), "previous run");
  // Every timer still records its stage on the way out.
  EXPECT_EQ(stage_names(section.snapshot()),
            (std::vector<std::string>{"Write:broken", "Serializing to broken", "Write:Total"}));
  // The stages are recorded even on failure, but the total time figure is entered only for a write
  // that succeeded.
  EXPECT_FALSE(section.snapshot().stats.count("write_time_ms"));
}

TEST(SheetOutput, DirectoryThatCannotBeCreatedGivesTheSystemError) {
  TempDir dir;
  {
    std::ofstream blocker(dir.path() / "file");
  }
  ReportHandle section("write");
  // A regular file stands where a parent directory is needed, so creating the directory fails with
  // ENOTDIR, which is 20 on Linux. Only the number is compared, as the wording around it comes
  // from the system.
  const Status st = write_sheet(nullptr, sample_frame(), (dir.path() / "file" / "out").string(), 0, section);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("(os error 20)"), std::string::npos) << st.error().message();
}

// A rate over zero rows says nothing, so an empty frame gets its times but neither of the
// rows-per-second figures. The file is still written in full.
TEST(SheetOutput, ThroughputFiguresNeedRows) {
  TempDir dir;
  ReportHandle with_rows("write"), without_rows("write");
  ASSERT_TRUE(write_frame_to_file(nullptr, sample_frame(500), (dir.path() / "a.good").string(), "good", with_rows,
                                  &scripted_lookup)
                  .ok());
  ASSERT_TRUE(write_frame_to_file(nullptr, sample_frame(0), (dir.path() / "b.good").string(), "good", without_rows,
                                  &scripted_lookup)
                  .ok());
  const SheetReport a = with_rows.snapshot(), b = without_rows.snapshot();
  EXPECT_TRUE(a.stats.count("good_rows_sec") && a.stats.count("rows_per_sec"));
  EXPECT_TRUE(has_log(a, LogLevel::Info, "[PERF] Write: 500 rows in "));
  EXPECT_FALSE(b.stats.count("good_rows_sec") || b.stats.count("rows_per_sec"));
  EXPECT_TRUE(b.stats.count("good_time_ms") && b.stats.count("write_time_ms"));
  EXPECT_EQ(read_file(dir.path() / "b.good"), "payload");
}

TEST(SheetOutput, DemoPayloadHasTheSixFormatsInOrderAndWritesNothing) {
  ReportHandle section("data_reader");
  auto out = generate_demo_outputs(nullptr, sample_frame(), section, &scripted_lookup);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::vector<std::string> keys;
  // The payload is a JSON object that keeps insertion order, so walking it shows the order in
  // which the formats were added.
  for (const auto& [k, v] : out.value().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1c_VT", "csv", "json", "xml", "xml1c", "json1c"}));
  EXPECT_EQ(out.value()["xml"], "<x/>");
  const SheetReport r = section.snapshot();
  EXPECT_TRUE(has_log(r, LogLevel::Info, "Demo mode: generating all formats (3 rows)"));
  // Sizes are in units of 1024 bytes with two decimals: "vt text" is 7 bytes, about 0.0068, shown
  // as 0.01KB, while the 3 bytes of "a;b" in the next check are about 0.0029 and show as 0.00KB.
  EXPECT_TRUE(has_log(r, LogLevel::Info, "Demo complete: 1c_VT: 0.01KB in "));
  EXPECT_TRUE(has_log(r, LogLevel::Debug, "Generated csv: 0.00KB, 3 chars, "));
  for (const char* key : {"1c_VT_time_ms", "json1c_time_ms", "json1c_rows_sec"}) EXPECT_TRUE(r.stats.count(key)) << key;

  // A text that is not UTF-8 is kept as the empty text.
  ReportHandle other("data_reader");
  auto bad = generate_demo_outputs(nullptr, sample_frame(), other, &demo_with_bad_utf8);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad.value()["json"], "");

  // One missing format fails the whole rendering.
  ReportHandle third("data_reader");
  auto missing = generate_demo_outputs(nullptr, sample_frame(), third, &demo_missing_xml);
  // The formats ahead of xml could be rendered, yet the caller gets an error and no partial
  // payload.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Format xml not supported");
}

}  // namespace
}  // namespace gw
