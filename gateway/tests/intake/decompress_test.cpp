// Unpacking uploads (bounded by inflated bytes and entries) and the content checks of saved files.
#include <gtest/gtest.h>

#include <filesystem>

#include "../archive_fixtures.h"
#include "../test_support.h"
#include "intake/content_check.h"
#include "intake/decompress.h"
#include "intake/multipart.h"
#include "metrics/metrics.h"

namespace {

using namespace gw;
using namespace gw;
using gw::config::Value;

// The intake's settings as the server would take them from the current configuration.
intake::IntakeSettings current() { return intake::IntakeSettings::from(config::settings()); }
// Read anew on each call, so a test that resets the configuration gets its own limits from then
// on.
intake::DecompressLimits limits() { return intake::decompress_limits(current()); }

// Limits are kept tiny, 1 MB and four entries, so that the tests can step just over them with
// small inputs. The temporary directory is a member, so it exists before SetUp puts its path into
// the configuration, and saved inputs lie inside the configured root.
class DecompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gwtest::reset_config({{"app.temp_dir", Value(tmp.path())}, {"app.max_uncompressed_size_mb", Value(int64_t{1})},
                          {"app.max_zip_entries", Value(int64_t{4})}});
  }
  // Returns the full path. decompress_input replaces the packed file at that path with its
  // content, so a test has to save its input again before each new case.
  std::string save(const std::string& name, const std::string& data) {
    std::string p = tmp.path() + "/" + name;
    apitest::write_all(p, data);
    return p;
  }
  gwtest::TempDir tmp;
};

TEST_F(DecompressTest, GzipIsBoundedByTheBytesReallyInflated) {
  // 1 << 20 is 1048576 bytes, exactly the 1 MB limit, and must pass; the same text plus "b" below
  // must not. The repeated letter packs to a small file, so the size of the upload itself tells
  // nothing about the limit.
  const std::string exact(1 << 20, 'a');
  std::string p = save("input.gz", apitest::gzip(exact));
  // The compression name is accepted in upper case and with a trailing space. The format comes
  // from the file name: "report.csv.gz" loses ".gz", and the ending left over is csv.
  auto ok = intake::decompress_input(limits(), p, "GZIP ", "report.csv.gz");
  ASSERT_TRUE(ok.ok()) << ok.error->msg;
  EXPECT_EQ(ok.format, "csv");
  EXPECT_EQ(apitest::read_all(p), exact);

  p = save("input.gz", apitest::gzip(exact + "b"));
  auto big = intake::decompress_input(limits(), p, "gzip", "x.gz");
  ASSERT_FALSE(big.ok());
  // The flag lets a caller tell an oversized upload from a damaged one without reading the
  // message.
  EXPECT_TRUE(big.error->too_large);
  EXPECT_EQ(big.error->msg, "распакованный файл превышает предел 1 МБ (app.max_uncompressed_size_mb)");

  // Concatenated members are one stream; an upper-case .GZ ending is not removed.
  p = save("input.gz", apitest::gzip("a,b\n") + apitest::gzip("1,2\n"));
  auto two = intake::decompress_input(limits(), p, "gzip", "x.csv.GZ");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.format, "");
  EXPECT_EQ(apitest::read_all(p), "a,b\n1,2\n");

  p = save("input.gz", "plain text");
  auto notgz = intake::decompress_input(limits(), p, "gzip", "x.gz");
  EXPECT_EQ(notgz.error->msg, "input.compression=gzip, но файл не является gzip-архивом: gzip: invalid header");
  std::string damaged = apitest::gzip(std::string(1000, 'q'));
  // A gzip stream ends with a four-byte CRC and then a four-byte length, so the sixth byte from
  // the end lies within the CRC. The compressed data stays intact and the fault shows only when
  // the checksum is compared at the end of the stream.
  damaged[damaged.size() - 6] ^= 0x55;  // CRC
  p = save("input.gz", damaged);
  // rfind with position 0 compares only the start of the text, so the detail after the prefix is
  // left free.
  EXPECT_EQ(intake::decompress_input(limits(), p, "gzip", "x.gz").error->msg.rfind("gzip decompression failed: ", 0), 0u);
  EXPECT_EQ(intake::decompress_input(limits(), p, "bzip2", "x").error->msg,
            R"(input.compression must be one of none/zip/gzip, got "bzip2")");
  // Runs after successes and failures alike, so no outcome may leave its ".unpack-" file behind.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".unpack-", 0), 0u) << "temporary file left: " << e.path();
  }
}

TEST_F(DecompressTest, ZipMustHoldExactlyOneFile) {
  // The directory entry does not count as a file, so this archive still holds exactly one. The
  // format comes from the entry's name, with .CSV lowered to csv, and not from "upload.zip".
  std::string p = save("input.zip", apitest::zip_of(tmp.path(), {{"folder/", ""}, {"folder/data.CSV", "a,b\n1,2\n"}}));
  auto one = intake::decompress_input(limits(), p, "zip", "upload.zip");
  ASSERT_TRUE(one.ok()) << one.error->msg;
  EXPECT_EQ(one.format, "csv");
  EXPECT_EQ(apitest::read_all(p), "a,b\n1,2\n");

  p = save("input.zip", apitest::zip_of(tmp.path(), {{"a.csv", "1"}, {"b.csv", "2"}}));
  EXPECT_EQ(intake::decompress_input(limits(), p, "zip", "u.zip").error->msg,
            "zip archive must contain exactly one file, found 2: a.csv, b.csv");
  // Directories alone amount to no file at all, which has its own message instead of "found 0".
  p = save("input.zip", apitest::zip_of(tmp.path(), {{"x/", ""}, {"y/", ""}}));
  EXPECT_EQ(intake::decompress_input(limits(), p, "zip", "u.zip").error->msg, "zip archive is empty");
  // The entry limit counts directories too: four of them and one file make five against a limit of
  // four, although the single-file rule itself is met.
  p = save("input.zip", apitest::zip_of(tmp.path(), {{"1/", ""}, {"2/", ""}, {"3/", ""}, {"4/", ""}, {"a.csv", "1"}}));
  EXPECT_EQ(intake::decompress_input(limits(), p, "zip", "u.zip").error->msg,
            "zip archive contains too many entries: 5 (max 4, app.max_zip_entries)");
  // The two entry points differ on empty content: decompress_input refuses an empty result as a
  // likely wrong input.compression, while decompress_bytes returns it as a success with no bytes.
  std::string empty_entry = apitest::zip_of(tmp.path(), {{"a.csv", ""}});
  p = save("input.zip", empty_entry);
  EXPECT_EQ(intake::decompress_input(limits(), p, "zip", "u.zip").error->msg,
            "распакованное содержимое пустое: проверьте input.compression");
  auto bytes = intake::decompress_bytes(limits(), empty_entry, "zip", "u.zip");
  EXPECT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.bytes, "");
  // One byte above 1 MB once unpacked. As with gzip, the failure must carry the too_large flag and
  // not just a message.
  p = save("input.zip", apitest::zip_of(tmp.path(), {{"big.csv", std::string((1 << 20) + 1, 'z')}}));
  auto big = intake::decompress_input(limits(), p, "zip", "u.zip");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error->too_large) << big.error->msg;
  // Starting with "PK" is not enough to be taken for an archive; the structure has to be there as
  // well.
  p = save("input.zip", "PK but not really");
  EXPECT_EQ(intake::decompress_input(limits(), p, "zip", "u.zip").error->msg,
            "input.compression=zip, но файл не является zip-архивом: zip: not a valid zip file");
  // "gz" is accepted as another name for gzip, and the format is again found beneath the .gz
  // ending.
  auto gz = intake::decompress_bytes(limits(), apitest::gzip("x"), "gz", "a.json.gz");
  EXPECT_EQ(gz.bytes, "x");
  EXPECT_EQ(gz.format, "json");
}

TEST_F(DecompressTest, ContentChecksCompareTheRealTypeWithTheDeclaredFormat) {
  // This replaces the limits from SetUp: twelve entries instead of four, so that the thirteen in
  // "many" are one too many while the smaller archives are judged by their content.
  gwtest::reset_config({{"app.temp_dir", Value(tmp.path())}, {"app.max_uncompressed_size_mb", Value(int64_t{1})},
                        {"app.max_zip_entries", Value(int64_t{12})}});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 13; ++i) many.emplace_back("e" + std::to_string(i), "x");
  std::string xlsx = tmp.path() + "/input.xlsx";
  apitest::write_xlsx(xlsx, 3);
  // An empty optional means the file is accepted; a value holds the reason for refusal. The same
  // convention runs through all the checks below.
  auto genuine = intake::validate_uploaded_file(current(), xlsx, "xlsx");
  EXPECT_FALSE(genuine.has_value()) << genuine->msg;
  std::string ods_like =
      save("input.ods", apitest::zip_of(tmp.path(), {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                                     {"content.xml", "<x/>"}}));
  EXPECT_FALSE(intake::validate_uploaded_file(current(), ods_like, "ods").has_value());
  std::string xlsb = save("input.xlsb", apitest::zip_of(tmp.path(), {{"[Content_Types].xml", "x"},
                                                                     {"xl/workbook.bin", "b"},
                                                                     {"xl/worksheets/sheet1.bin", "s"}}));
  EXPECT_FALSE(intake::validate_uploaded_file(current(), xlsb, "xlsb").has_value());
  // The leading bytes decide here: the 600 zeros after them form no real workbook, and the file is
  // still accepted as xls.
  EXPECT_FALSE(intake::validate_uploaded_file(current(), 
      save("input.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')), "xls"));
  EXPECT_FALSE(intake::validate_uploaded_file(current(), save("input.csv", "MZx"), "csv"))
      << "three bytes are too few for a signature";
  EXPECT_FALSE(intake::validate_uploaded_file(current(), save("input.tsv", "a\tb\n"), "tsv"));

  // The counter may already hold refusals from earlier tests, so only the growth from this point
  // is compared.
  int64_t before = metrics::rejection_counter("file_type").load();
  // The flag separates the kUnsupportedFileType kind from other refusals. Both kinds come with a
  // message, so the text alone would not show that the right kind was set.
  struct Case {
    std::string name, data, format, msg;
    bool unsupported;
  };
  // Data with zero bytes is built with an explicit length, since a plain literal would end at the
  // first zero. The ELF literal is split because "\x7FE" would be read as one longer hex escape.
  // The "../evil.xml" archive also holds a 2 MB entry over the limit, and the path is what must be
  // reported.
  std::vector<Case> cases = {
      {"input.xlsx", "just text", "xlsx", "неподдерживаемый тип файла: text/plain; charset=utf-8", true},
      {"input.xlsx", apitest::zip_of(tmp.path(), {{"[Content_Types].xml", "x"}, {"xl/worksheets/sheet1.xml", "s"}}),
       "xlsx", "invalid xlsx archive: missing required xlsx parts", false},
      {"input.xlsx",
       apitest::zip_of(tmp.path(), {{"../evil.xml", "x"}, {"xl/workbook.xml", std::string(2 << 20, 'w')}}), "xlsx",
       "invalid xlsx archive: invalid zip entry path: ../evil.xml", false},
      {"input.xlsx", apitest::zip_of(tmp.path(), {{"xl/embed.ZIP", "x"}}), "xlsx",
       "invalid xlsx archive: nested archives are not allowed: xl/embed.ZIP", false},
      {"input.xlsx", apitest::zip_of(tmp.path(), many), "xlsx",
       "invalid xlsx archive: too many zip entries: 13 (max 12)", false},
      {"input.ods", apitest::zip_of(tmp.path(), {{"content.xml", std::string((1 << 20) + 1, 'c')}}), "ods",
       "invalid ods archive: zip entry content.xml uncompressed size 1048577 exceeds limit 1 MB", false},
      {"input.csv", std::string("MZ\x90\x00rest", 8), "csv", "executable file signature detected", false},
      {"input.csv",
       std::string("\x7F"
                   "ELF\x02\x01",
                   6),
       "csv", "executable file signature detected", false},
      {"input.csv", std::string("\x00\x01\x02\x03", 4), "csv",
       "файл не является текстовым CSV/JSONL (определён как application/octet-stream)", false},
      {"input.xls", "a,b", "xls",
       "файл не является xls — ожидается бинарный формат MS Excel (определён как text/plain; charset=utf-8)", false},
      {"input.json", "PK\x03\x04zzz", "json", "файл не является JSON (определён как application/zip)", false},
      {"input.parquet", "text", "parquet", "файл не является parquet (определён как text/plain; charset=utf-8)", false},
      {"input.tsv", std::string("\x00\x01", 2) + "zz", "tsv", "неподдерживаемый тип файла: application/octet-stream",
       true},
  };
  for (const auto& c : cases) {
    auto e = intake::validate_uploaded_file(current(), save(c.name, c.data), c.format);
    // Has to stop the test when there is no error, because the next lines read through the
    // optional.
    ASSERT_TRUE(e.has_value()) << c.msg;
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->kind == jobopts::ConfigError::Kind::kUnsupportedFileType, c.unsupported) << c.msg;
  }
  // Each refusal adds exactly one to the counter. The comparison stands before the check of a path
  // outside the root, so that refusal plays no part in it.
  EXPECT_EQ(metrics::rejection_counter("file_type").load() - before, static_cast<int64_t>(cases.size()));
  // Parquet is known by its magic, also when its first page is plain text.
  EXPECT_FALSE(intake::validate_uploaded_file(current(), save("input.parquet", std::string("PAR1\x15\x00\x15", 7) + "rows" + "PAR1"), "parquet"));
  EXPECT_FALSE(intake::validate_uploaded_file(current(), save("input.parquet", "PAR1" + std::string(600, 'a') + "PAR1"), "parquet"));
  // The path is judged before the type: a file outside the temporary root is refused for its
  // place, whatever it contains.
  EXPECT_EQ(intake::validate_uploaded_file(current(), "/etc/hostname", "csv")->msg.rfind("path outside root", 0), 0u);
}

}  // namespace

namespace {

// Damaged archives and forms must end in an error, never in a crash or an unbounded read: every
// byte of a small valid input is flipped in turn and the result is fed to the readers.
TEST_F(DecompressTest, DamagedArchivesAndFormsAreRefusedCleanly) {
  std::string zip = apitest::zip_of(tmp.path(), {{"d/", ""}, {"d/a.csv", "name,amount\nx,1\ny,2\n"}});
  std::string form = apitest::multipart_body("bb", {{"config", "", "{}"}, {"file", "a.csv", "a,b\n1,2\n"}});
  size_t refused = 0;
  for (size_t i = 0; i < zip.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all eight bits. None is zero, so the
    // byte differs from the original every time.
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string bad = zip;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      StringSink sink;
      // The local string named zip does not hide the zip namespace, because a name before "::" is
      // looked up without regard to variables.
      intake::UnzipResult r = unzip_single(zip::MemoryInput::copy_of(bad), sink, limits());
      refused += r.error.has_value();
      // The sink may hold one byte more than the 1 MB limit, but never more than that, whatever
      // sizes the damaged headers claim.
      EXPECT_LE(sink.data().size(), (1u << 20) + 1);
      // The prefix ends just before the flipped byte, so this input is cut short rather than
      // altered; at i = 0 it is empty. The result is ignored, as the call only has to return.
      auto dir = intake::open_upload_archive(zip::MemoryInput::copy_of(bad.substr(0, i)));
      (void)dir;
    }
  }
  // Three masks make 3 * zip.size() attempts, so more than a third of them must be refused. Not
  // every flip can be: some header fields, such as times, do not affect the unpacked content.
  EXPECT_GT(refused, zip.size()) << "most damage is noticed (CRC, signatures, sizes)";
  for (size_t i = 0; i < form.size(); ++i) {
    std::string bad = form;
    // Flipping 0x20 changes the case of letters and also breaks the framing: CR becomes "-", LF
    // becomes "*" and "-" becomes CR. Delimiters and part headers are thus damaged as well as the
    // content.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    apitest::TrickleBody body(bad, 7);
    auto parsed = intake::read_multipart_form(body, "multipart/form-data; boundary=bb", {"file"}, tmp.path() + "/.fz-");
    (void)parsed;
  }
  // Each parsed result has gone out of scope by now, so forms that were refused and forms that
  // were still accepted must both have removed their ".fz-" files.
  size_t spooled = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) spooled += e.path().filename().string().rfind(".fz-", 0) == 0;
  EXPECT_EQ(spooled, 0u);
}

}  // namespace
