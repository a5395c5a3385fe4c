// Engine factory: choice by configured name and by extension, its log lines, engine settings, file
// metrics and the placeholder for engines that are not part of the build.
#include "engines/engine_factory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "engines/sheet_cache.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

// An engine that only tells which maker built it and with which configuration.
class TaggedEngine final : public Engine {
 public:
  // The tag comes back from name() and the configuration from config(), which lets a test see
  // which maker ran and what it was handed.
  TaggedEngine(std::string tag, JobOptionsPtr config) : tag_(std::move(tag)), config_(std::move(config)) {}
  // Reports success without touching the cache, since these tests check the choice of engine and
  // never its reading.
  Status load_file_into_cache(SharedBytes, std::string_view, const SharedCacheHandle&, const ReportHandle&) override {
    return Status::success();
  }
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData&, uint64_t, std::optional<uint64_t>,
                                                 std::optional<uint64_t>, const ReportHandle&) override {
    return Error("unused");
  }
  Result<SheetFrame> read_sheet(std::string_view, uint64_t) override { return Error("unused"); }
  Status load_file(std::string_view) override { return Status::success(); }
  Result<std::vector<std::string>> sheet_names(std::string_view) override { return std::vector<std::string>{}; }
  std::optional<ColumnKinds> last_column_types() const override { return std::nullopt; }
  std::unique_ptr<Engine> clone_box() const override { return std::make_unique<TaggedEngine>(tag_, config_); }
  std::span<const std::string_view> supported_formats() const override { return kFormats; }
  // The view points into tag_, so it must not be used after the engine is destroyed.
  std::string_view name() const override { return tag_; }
  const JobOptionsPtr& config() const { return config_; }

 private:
  // The formats are lower case and have no dot, the form in which engine_supports_extension() is
  // asked about them.
  static constexpr std::string_view kFormats[] = {"csv", "tsv"};
  std::string tag_;
  JobOptionsPtr config_;
};

EngineMakers tagged_makers() {
  auto maker = [](std::string tag) {
    // The inner lambda captures the tag by value because it outlives the call that made it; a
    // reference would point to a dead parameter.
    return [tag](const JobOptionsPtr& config) { return std::make_unique<TaggedEngine>(tag, config); };
  };
  // The braces fill EngineMakers by position. If its members changed order, the tags would move to
  // other engines and the table below would fail.
  return {maker("workbook"), maker("data_file"), maker("csv"), maker("vt"), maker("streaming")};
}

// The contents do not matter to these tests, only the length, from which the factory works out the
// size in its metrics line.
SharedBytes bytes_of(size_t n) { return std::make_shared<const std::vector<uint8_t>>(n, uint8_t{0}); }

std::vector<std::string> lines(const ReportHandle& report) {
  std::vector<std::string> out;
  for (const auto& e : report.snapshot().logs) {
    // Each entry becomes its level name, a space and the message, such as \"INFO [ENGINE_FACTORY]
    // ...\", in the order of logging, so one vector comparison checks level, text and order
    // together.
    out.push_back(std::string(log_level_name(e.level)) + " " + e.msg);
  }
  return out;
}

struct Choice {
  const char* engine_json;  // value of /read/engine, or nullptr for none
  const char* path;
  // The tag set in tagged_makers(), not the name of a real engine.
  const char* built;
  std::vector<std::string> log;
};

TEST(EngineFactory, ChoosesByNameThenExtension) {
  const std::vector<Choice> cases = {
      {nullptr, "/in/REPORT.XLSX", "workbook",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xlsx, sheets=0",
        "INFO [ENGINE_FACTORY] Auto-selected Calamine engine for 'xlsx' format"}},
      {nullptr, "/in/data.csv", "data_file",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=csv, sheets=0",
        "INFO [ENGINE_FACTORY] Auto-selected Polars engine for 'csv' format"}},
      {nullptr, "/in/t.1C_VT", "vt",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=1c_vt, sheets=0",
        "INFO [ENGINE_FACTORY] Auto-selected 1C value table engine for '1c_vt' format"}},
      {nullptr, "/in/noext", "workbook",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=, sheets=0",
        "WARN [ENGINE_FACTORY] Unknown format '', falling back to Calamine"}},
      {nullptr, "/in/a.txt", "workbook",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=txt, sheets=0",
        "WARN [ENGINE_FACTORY] Unknown format 'txt', falling back to Calamine"}},
      {R"("CSV")", "/in/data.csv", "data_file",  // names compare exactly: "CSV" is not "csv"
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=csv, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: CSV",
        "WARN [ENGINE_FACTORY] Unknown engine 'CSV', auto-selecting",
        "INFO [ENGINE_FACTORY] Auto-selected Polars engine for 'csv' format"}},
      {R"("csv")", "/in/data.xlsx", "csv",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xlsx, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: csv",
        "INFO [ENGINE_FACTORY] Using CSV engine (explicit)"}},
      {R"("1cvt")", "/in/a.xlsx", "vt",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xlsx, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: 1cvt",
        "INFO [ENGINE_FACTORY] Using 1C value table engine (explicit)"}},
      {R"("polars")", "/in/a.xlsx", "data_file",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xlsx, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: polars",
        "INFO [ENGINE_FACTORY] Using Polars engine (explicit)"}},
      {R"("calamine")", "/in/a.csv", "workbook",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=csv, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: calamine",
        "INFO [ENGINE_FACTORY] Using Calamine engine (explicit)"}},
      {R"("excelstream")", "/in/a.xlsx", "streaming",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xlsx, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: excelstream",
        "INFO [ENGINE_FACTORY] Using ExcelStream engine (explicit)"}},
      {R"("excelstream")", "/in/data.XLS", "workbook",
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=xls, sheets=0",
        "INFO [ENGINE_FACTORY] User explicitly requested engine: excelstream",
        "WARN [ENGINE_FACTORY] ExcelStream doesn't support .xls, falling back to Calamine"}},
      {"5", "/in/a.ods", "workbook",  // a number is no engine name: the extension decides, silently
       {"INFO [ENGINE_FACTORY] File metrics: 0 MB, extension=ods, sheets=0",
        "INFO [ENGINE_FACTORY] Auto-selected Calamine engine for 'ods' format"}},
  };
  EngineMakers makers = tagged_makers();
  for (const auto& c : cases) {
    // With no engine name the document stays an empty object, so the choice falls to the
    // extension.
    Json doc = Json::object();
    // The text is parsed as JSON, so a name needs its own quotes inside the raw string, while the
    // bare 5 becomes a number. That is how the table gets both a string and a value of the wrong
    // type.
    if (c.engine_json != nullptr) doc["read"]["engine"] = Json::parse(c.engine_json);
    auto config = test::options_of_doc(doc);
    ReportHandle report("engine_selection");
    auto engine = create_engine(config->engine, bytes_of(10), c.path, config, report, makers);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->name(), c.built) << c.path;
    // The cast holds only because tagged_makers() sets every maker, so no placeholder can turn up
    // here. The comparison is between shared pointers: an equal copy of the configuration would
    // fail it.
    EXPECT_EQ(static_cast<TaggedEngine&>(*engine).config(), config) << "engines get the shared configuration";
    // The whole log is compared, so an extra, missing or reordered line fails. An unknown name,
    // for example, must leave four lines: metrics, request, warning and the automatic choice.
    EXPECT_EQ(lines(report), c.log) << c.path;
  }
}

TEST(EngineFactory, SizeInWholeMebibytes) {
  EngineMakers makers = tagged_makers();
  // The size is rounded down: 1048575 bytes are one short of a mebibyte and give 0, 1048576 give
  // 1, and 3 * 1048576 + 5 give 3. Only the first element spells out the pair type; the others
  // take it over.
  for (auto [size, mb] : {std::pair<size_t, const char*>{1048575, "0"}, {1048576, "1"}, {3 * 1048576 + 5, "3"}}) {
    ReportHandle report("engine_selection");
    create_engine(EngineOptions{}, bytes_of(size), "a.xlsx", nullptr, report, makers);
    // The metrics line comes first in the log, before any line about the choice.
    EXPECT_EQ(lines(report).at(0), std::string("INFO [ENGINE_FACTORY] File metrics: ") + mb +
                                       " MB, extension=xlsx, sheets=0");
  }
}

TEST(EngineFactory, MissingMakersGiveARefusingPlaceholder) {
  ReportHandle report("engine_selection");
  // Every maker is left empty, so whichever kind is chosen has nothing to build it.
  EngineMakers none;
  auto engine = create_engine(EngineOptions{}, bytes_of(1), "a.csv", nullptr, report, none);
  ASSERT_NE(engine, nullptr);
  // The placeholder carries the name of the engine that was chosen, polars for .csv, so the error
  // tells which engine is lacking. The caller gets an object in any case, not a null pointer.
  EXPECT_EQ(engine->name(), "polars");
  const std::string msg = "Engine 'polars' is not available in this build";
  SharedCacheHandle cache;
  auto load = engine->load_file_into_cache(bytes_of(1), "a.csv", cache, report);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().message(), msg);
  auto read = engine->read_sheet_from_cached_data(CachedData{}, 0, std::nullopt, std::nullopt, report);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), msg);
  EXPECT_FALSE(engine->sheet_names("a.csv").ok());
  EXPECT_FALSE(engine->load_file("a.csv").ok());
  EXPECT_FALSE(engine->last_column_types().has_value());
  // A clone of the placeholder must keep the name as well.
  EXPECT_EQ(engine->clone_box()->name(), "polars");
  // 10485760 is 10 * 1048576.
  EXPECT_EQ(engine->memory_profile(), (MemoryProfile{10485760, 1.0f}));

  // A maker that answers nothing is treated the same way.
  EngineMakers empty_answer;
  // This maker can be called but returns null, so testing the callable alone is not enough; its
  // result has to be tested too.
  empty_answer.workbook = [](const JobOptionsPtr&) { return std::unique_ptr<Engine>(); };
  // make_engine() is called directly with a kind, so no path or report takes part.
  EXPECT_EQ(make_engine(EngineKind::Workbook, nullptr, empty_answer)->name(), "calamine");
}

TEST(EngineOptions, ReadsTypedValuesOrDefaults) {
  // A null document is allowed and gives the defaults checked below.
  EngineOptions d = parse_job_options(nullptr).engine;
  EXPECT_FALSE(d.engine.has_value());
  EXPECT_EQ(d.max_memory_mb, 100u);
  EXPECT_EQ(d.data_file_threshold_mb, 50u);
  EXPECT_EQ(d.streaming_threshold_mb, 200u);
  EXPECT_TRUE(d.windows_cyrillic_fallback);
  EXPECT_TRUE(d.force_streaming_for_large);
  EXPECT_TRUE(d.use_dataframe_cache);

  // A negative number, a fraction, a quoted number and null are none of them plain unsigned
  // integers, so each leaves the default of 100 and raises no error.
  for (const char* bad : {"-5", "2.5", "\"7\"", "null"}) {
    // The value is pasted in as raw JSON; for the first case the text ends in \"max_memory_mb\":
    // -5}}}.
    Json doc = Json::parse(std::string(R"({"read": {"auto_rules": {"max_memory_mb": )") + bad + "}}}");
    EXPECT_EQ(parse_job_options(&doc).engine.max_memory_mb, 100u) << bad;
  }
  // Every value differs from its default, so a key that was not read would show up as 100, 50, 200
  // or true. The thresholds have different names in the document and in the struct:
  // polars_threshold_mb fills data_file_threshold_mb, and excelstream_threshold_mb fills
  // streaming_threshold_mb.
  Json doc = Json::parse(R"({
    "read": {"engine": " Calamine ", "auto_rules": {"max_memory_mb": 7, "polars_threshold_mb": 9,
             "excelstream_threshold_mb": 11, "windows_cyrillic_fallback": false,
             "force_excelstream_for_large": false}},
    "engine": {"calamine": {"use_dataframe_cache": false}}})");
  EngineOptions c = parse_job_options(&doc).engine;
  EXPECT_EQ(c.engine, " Calamine ");  // kept exactly as written
  EXPECT_EQ(c.max_memory_mb, 7u);
  EXPECT_EQ(c.data_file_threshold_mb, 9u);
  EXPECT_EQ(c.streaming_threshold_mb, 11u);
  EXPECT_FALSE(c.windows_cyrillic_fallback);
  EXPECT_FALSE(c.force_streaming_for_large);
  EXPECT_FALSE(c.use_dataframe_cache);
}

TEST(FileMetrics, ExtensionAndFlags) {
  // The bytes above 0x7F make the path non-ASCII, and the mixed-case ending shows that the
  // extension is lowered before it is compared.
  FileMetrics m = FileMetrics::from_path_and_size("/tmp/\xd0\xbe\xd1\x82.Xlsb", 5 * 1048576);
  EXPECT_EQ(m.extension, "xlsb");
  EXPECT_EQ(m.size_mb, 5u);
  EXPECT_TRUE(m.non_ascii_path);
  EXPECT_TRUE(m.known_extension);
  EXPECT_FALSE(FileMetrics::from_path_and_size("a.json", 0).known_extension);
  EXPECT_TRUE(FileMetrics::from_path_and_size("a.1cvt", 0).known_extension);
  // A dot that opens the file name starts no extension, and in the next check a dot in a directory
  // name does not either.
  EXPECT_EQ(FileMetrics::from_path_and_size("/x/.hidden", 0).extension, "");
  EXPECT_EQ(FileMetrics::from_path_and_size("/x.d/file", 0).extension, "");
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, so
  // the extension is always valid text for the log.
  EXPECT_EQ(FileMetrics::from_path_and_size("a.\xff", 0).extension, "\xef\xbf\xbd");

  // from_path reads the size from the file system; a missing file reads as 0.
  auto dir = std::filesystem::temp_directory_path() / ("gw_metrics_" + std::to_string(::getpid()));
  // The process id in the directory name keeps test processes running at the same time out of each
  // other's files.
  std::filesystem::create_directories(dir);
  auto file = dir / "t.csv";
  // The stream is a temporary, closed at the end of this statement, so all 2097152 bytes are
  // written before the size is read.
  std::ofstream(file) << std::string(1048576 * 2, 'x');
  FileMetrics f = FileMetrics::from_path(file.string());
  EXPECT_EQ(f.size_mb, 2u);
  EXPECT_EQ(f.sheets, 1u);
  EXPECT_TRUE(f.known_extension);
  // from_path_and_size() above counts 1cvt as known, while from_path() here does not. The file
  // itself is not created in this test.
  EXPECT_FALSE(FileMetrics::from_path((dir / "t.1cvt").string()).known_extension);
  EXPECT_EQ(FileMetrics::from_path((dir / "missing.xlsx").string()).size_mb, 0u);
  // EXPECT checks carry on after a failure, so the directory is removed even when one of them
  // fails.
  std::filesystem::remove_all(dir);
}

TEST(EngineFactory, ForPathReadsTheFileOrFallsBackToTheWorkbookEngine) {
  EngineMakers makers = tagged_makers();
  auto dir = std::filesystem::temp_directory_path() / ("gw_factory_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "d.jsonl";
  // As a temporary, the stream is closed here, before the factory opens the file.
  std::ofstream(file) << "{}\n";
  ReportHandle ok_report("engine_selection");
  EXPECT_EQ(create_engine_for_path(EngineOptions{}, file.string(), nullptr, ok_report, makers)->name(), "data_file");

  ReportHandle bad_report("engine_selection");
  EngineOptions wants_csv;
  wants_csv.engine = "csv";  // not consulted when the file cannot be read
  auto engine = create_engine_for_path(wants_csv, (dir / "missing.csv").string(), nullptr, bad_report, makers);
  // Both the configured name and the extension point to other engines, so the workbook tag shows
  // that neither was used.
  EXPECT_EQ(engine->name(), "workbook");
  // The error is the only line: without the file there are no metrics to log, and no line about a
  // choice follows.
  EXPECT_EQ(lines(bad_report),
            std::vector<std::string>{"ERROR [ENGINE_FACTORY] Failed to read file for metrics: No such file or directory"});
  std::filesystem::remove_all(dir);
}

TEST(EngineFactory, SupportsExtensionComparesBytes) {
  // A null configuration is enough, because the check needs only the engine's list of formats.
  TaggedEngine e("x", nullptr);
  EXPECT_TRUE(engine_supports_extension(e, "csv"));
  // Nothing is lowered or stripped here, so a caller must pass the extension as FileMetrics holds
  // it, in lower case and without the dot.
  EXPECT_FALSE(engine_supports_extension(e, "CSV"));
  EXPECT_FALSE(engine_supports_extension(e, ".csv"));
}

}  // namespace
}  // namespace gw
