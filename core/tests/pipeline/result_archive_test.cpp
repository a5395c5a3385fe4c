// Result archive: layout and order of entries, what is left out (hidden files, folders, links), the
// staging clean-up, failures, and the ZIP records themselves read back by our ZIP reader (Deflate,
// 1980 dates, ZIP64 sizes and the ZIP64 end records).
#include "pipeline/result_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/zip/entry_reader.h"
#include "base/zip/zip_archive.h"
#include "base/zip/zip_writer.h"

namespace gw {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and removes it with all its content at scope end, also when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/gw_result_archive_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// packed at once. The parent folder has to exist already.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// A missing file reads as an empty string, so use fs::exists where the difference matters.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The three vectors run in parallel: position i is the same entry in each, in the order of the
// archive's directory.
struct Unpacked {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  std::vector<zip::ZipEntry> entries;
};

Unpacked unpack(const fs::path& archive_path) {
  Unpacked out;
  auto input = zip::FileInput::open(archive_path.string());
  EXPECT_TRUE(input.ok());
  if (!input.ok()) return out;
  auto archive = zip::ZipArchive::open(input.value());
  EXPECT_TRUE(archive.ok()) << archive.error().message();
  if (!archive.ok()) return out;
  for (size_t i = 0; i < archive.value()->entries().size(); ++i) {
    out.entries.push_back(archive.value()->entries()[i]);
    out.names.push_back(archive.value()->entries()[i].name);
    auto text = zip::read_entry(archive.value(), i, 1ull << 30);
    EXPECT_TRUE(text.ok()) << text.error().message();
    // An entry that cannot be read still adds an empty string, so contents stays in step with
    // names.
    out.contents.push_back(text.ok() ? text.value() : "");
  }
  return out;
}

uint16_t le16_at(const std::string& bytes, size_t pos) {
  // The bytes go through uint8_t first because char may be signed, and a byte of 0x80 or more
  // would otherwise spread its sign over the high half.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[pos]) | static_cast<uint8_t>(bytes[pos + 1]) << 8);
}

TEST(ResultArchive, PacksReportFirstThenStagedFilesInNameOrder) {
  TempDir t;
  const fs::path staging = t.path() / "stage" / "srv_jobs_out";
  fs::create_directories(staging / "data" / "sub");
  // The files are written out of name order, so the sorted result cannot come from the order of
  // creation. Sorting is by text and not by number, which puts sheet_10 before sheet_2.
  write_file(staging / "data" / "sheet_2.json", "[2]");
  write_file(staging / "data" / "sheet_10.json", std::string(300000, 'z'));  // more than one read buffer
  write_file(staging / "data" / "sheet_1.json", "[1]");
  write_file(staging / "data" / ".hidden", "h");
  write_file(staging / "data" / "sub" / "inner.json", "i");
  write_file(t.path() / "outside.txt", "secret");
  // The target lies outside the staging folder, so the test can tell whether packing or the later
  // clean-up reached through the link.
  fs::create_symlink(t.path() / "outside.txt", staging / "data" / "link.json");

  CoreReport report;
  report.add_error("one error");
  const fs::path out_dir = t.path() / "out";
  ASSERT_TRUE(pack_result_zip(staging, out_dir.string(), report).ok());

  const Unpacked zip = unpack(out_dir / "result.zip");
  EXPECT_EQ(zip.names, (std::vector<std::string>{"metadata.json", "data/sheet_1.json", "data/sheet_10.json",
                                                 "data/sheet_2.json"}));
  ASSERT_EQ(zip.contents.size(), 4u);
  const auto metadata = nlohmann::ordered_json::parse(zip.contents[0]);
  EXPECT_EQ(metadata["global_logs"][0]["msg"], "one error");
  EXPECT_FALSE(metadata.contains("status"));
  EXPECT_EQ(zip.contents[1], "[1]");
  EXPECT_EQ(zip.contents[2], std::string(300000, 'z'));
  for (const auto& e : zip.entries) EXPECT_EQ(e.method, 8) << e.name;
  // Entry 2 is sheet_10.json: 300000 equal characters shrink to a small fraction, which shows that
  // the data is really compressed and not just labelled so.
  EXPECT_LT(zip.entries[2].compressed_size, 10000u);

  EXPECT_FALSE(fs::exists(out_dir / "result.zip.part"));
  EXPECT_FALSE(fs::exists(staging));  // hidden file and subfolder went with it
  EXPECT_EQ(read_file(t.path() / "outside.txt"), "secret");  // the link was neither packed nor followed

  // Every local header carries Deflate and the date 1980-01-01 00:00:00.
  const std::string bytes = read_file(out_dir / "result.zip");
  for (const auto& e : zip.entries) {
    // In a local header the method is at offset 8, the time at 10 and the date at 12. The date
    // packs years since 1980, month and day as year << 9 | month << 5 | day, so 1980-01-01 is 0 +
    // 32 + 1 = 0x21. Fixed values keep the time of packing out of the archive.
    EXPECT_EQ(le16_at(bytes, e.local_header_offset + 8), 8);
    EXPECT_EQ(le16_at(bytes, e.local_header_offset + 10), 0);
    EXPECT_EQ(le16_at(bytes, e.local_header_offset + 12), 0x21);
  }
}

TEST(ResultArchive, WithoutDataFolderOnlyTheReport) {
  TempDir t;
  const fs::path staging = t.path() / "stage";
  fs::create_directories(staging);
  ASSERT_TRUE(pack_result_zip(staging, (t.path() / "out").string(), CoreReport{}).ok());
  EXPECT_EQ(unpack(t.path() / "out" / "result.zip").names, std::vector<std::string>{"metadata.json"});
}

TEST(ResultArchive, FailureLeavesStagedFilesAndNoArchive) {
  TempDir t;
  const fs::path staging = t.path() / "stage";
  fs::create_directories(staging / "data");
  write_file(staging / "data" / "sheet_0.csv", "a");
  // A plain file already sits where the output folder should be, so the finished part file cannot
  // be moved into place.
  write_file(t.path() / "out", "a file, not a directory");
  const Status st = pack_result_zip(staging, (t.path() / "out").string(), CoreReport{});
  ASSERT_FALSE(st.ok());
  // The sheet has already left the data folder at this point, so the part file in staging is what
  // remains of the packed data.
  EXPECT_TRUE(fs::exists(staging / "result.zip.part"));
  EXPECT_FALSE(fs::exists(staging / "data" / "sheet_0.csv"));  // packed before the rename failed
  EXPECT_EQ(read_file(t.path() / "out"), "a file, not a directory");

  // A staging directory that does not exist cannot take the part file.
  EXPECT_FALSE(pack_result_zip(t.path() / "nowhere", (t.path() / "out2").string(), CoreReport{}).ok());
  EXPECT_FALSE(fs::exists(t.path() / "out2" / "result.zip"));
}

TEST(ZipWriterTest, Zip64LocalSizesAndUtf8Names) {
  TempDir t;
  const fs::path path = t.path() / "a.zip";
  auto w = zip::ZipWriter::create(path.string());
  ASSERT_TRUE(w.ok());
  // The hint, just under 4 GiB, decides on ZIP64 sizes before any data is seen. Only 15 bytes
  // follow, and the entry must still read back correctly.
  ASSERT_TRUE(w.value()->begin_entry(zip::ZipEntryInfo{.name = "большой.txt", .size_hint = 0xFF000000ull}).ok());  // announced as huge
  ASSERT_TRUE(w.value()->write("small after all").ok());
  // Starting an entry also closes the one before it, and an entry without a single write is valid.
  ASSERT_TRUE(w.value()->begin_entry("empty").ok());
  ASSERT_TRUE(w.value()->finish().ok());
  const Unpacked zip = unpack(path);
  EXPECT_EQ(zip.names, (std::vector<std::string>{"большой.txt", "empty"}));
  EXPECT_EQ(zip.contents, (std::vector<std::string>{"small after all", ""}));
  ASSERT_EQ(zip.entries.size(), 2u);
  // Bit 11 of the flags marks the name as UTF-8; it is set for the Cyrillic name and left clear
  // for the plain ASCII one.
  EXPECT_EQ(zip.entries[0].flags & 0x800, 0x800);
  EXPECT_EQ(zip.entries[1].flags & 0x800, 0);
  const std::string bytes = read_file(path);
  // The first local header starts at byte 0 and keeps the needed version at offset 4; 45 stands
  // for 4.5, the first version with ZIP64.
  EXPECT_EQ(le16_at(bytes, 4), 45);  // version needed for ZIP64
}

TEST(ZipWriterTest, ManyEntriesUseTheZip64EndRecords) {
  TempDir t;
  const fs::path path = t.path() / "many.zip";
  auto w = zip::ZipWriter::create(path.string());
  ASSERT_TRUE(w.ok());
  constexpr size_t kEntries = 65535;  // one past what the classic end record can count
  for (size_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(w.value()->begin_entry("e" + std::to_string(i)).ok());
    ASSERT_TRUE(w.value()->write(std::to_string(i)).ok());
  }
  ASSERT_TRUE(w.value()->finish().ok());
  const std::string bytes = read_file(path);
  // This is the signature of the ZIP64 end record.
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  auto input = zip::FileInput::open(path.string());
  ASSERT_TRUE(input.ok());
  auto archive = zip::ZipArchive::open(input.value());
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  ASSERT_EQ(archive.value()->entries().size(), kEntries);
  // The last entry is the one most exposed to a wrong count or offset; its content is its own
  // index, 65534.
  auto last = zip::read_entry(archive.value(), kEntries - 1, 100);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), std::to_string(kEntries - 1));
}

}  // namespace
}  // namespace gw
