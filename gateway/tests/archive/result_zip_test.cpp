// result.zip: entry order, metadata.json first and byte for byte, only finished regular files, a
// ready archive taken as it is, and archives that an independent reader accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "../archive_fixtures.h"
#include "../test_support.h"
#include "archive/result_zip.h"
#include "base/zip/entry_reader.h"
#include "base/zip/zip_archive.h"

namespace {

using namespace gw;
using namespace gw;
namespace fs = std::filesystem;

// The ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a
// null pointer is returned, which the two helpers below check for.
std::shared_ptr<zip::ZipArchive> archiveOf(const std::string& path) {
  auto src = zip::FileInput::open(path);
  EXPECT_TRUE(src.ok());
  if (!src.ok()) return nullptr;
  auto archive = zip::ZipArchive::open(*src);
  EXPECT_TRUE(archive.ok()) << (archive.ok() ? "" : archive.error().message());
  return archive.ok() ? *archive : nullptr;
}

std::vector<zip::ZipEntry> entriesOf(const std::string& path) {
  auto archive = archiveOf(path);
  return archive ? archive->entries() : std::vector<zip::ZipEntry>{};
}

// The index is the position in the archive, so 0 is metadata.json and the packed files start at 1.
// The archive is opened anew on each call.
std::string contentOf(const std::string& path, size_t index) {
  auto archive = archiveOf(path);
  if (!archive) return {};
  auto r = zip::read_entry(archive, index, 1 << 30);
  EXPECT_TRUE(r.ok()) << index << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

// Each test gets its own folder with an empty out/data in it. Archives are mostly written beside
// "out", not inside it, so that packing does not meet its own result.
class ResultZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tmp.path() + "/out";
    fs::create_directories(out + "/data");
  }
  gwtest::TempDir tmp;
  std::string out;
};

// The files are created out of order to show that packing sorts them. The order is by bytes, not
// by number: "sheet_1.json" precedes "sheet_10.json" because "." sorts before "0", and the
// Cyrillic name comes after the ASCII ones.
TEST_F(ResultZipTest, ReportFirstThenFinishedFilesInNameOrder) {
  apitest::write_all(out + "/data/sheet_1.json", "[2]");
  apitest::write_all(out + "/data/sheet_0.json", std::string(300000, 'x'));
  apitest::write_all(out + "/data/sheet_10.json", "");
  apitest::write_all(out + "/data/Отчёт.csv", "a");
  // A write that failed or is still going: the staging file of the writer is never shipped.
  apitest::write_all(out + "/data/.sheet_2.json.tmp-Ab12Cd", "half");
  // The name looks like any finished sheet; the entry is left out because it is a link and not a
  // regular file.
  fs::create_symlink("/etc/hostname", out + "/data/sheet_3.json");
  ::chmod((out + "/data/sheet_1.json").c_str(), 0444);
  // The uneven spacing would be lost if the report were parsed and written again, so comparing it
  // shows that the bytes are copied.
  const std::string report = R"({"status":"success", "odd spacing": 1})";
  std::string archive = tmp.path() + "/result.zip";
  ASSERT_TRUE(archive::ensure_result_zip(out, report, archive).ok());

  auto entries = entriesOf(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "data/sheet_0.json", "data/sheet_1.json",
                                             "data/sheet_10.json", "data/Отчёт.csv"}));
  EXPECT_EQ(contentOf(archive, 0), report);
  EXPECT_EQ(contentOf(archive, 1), std::string(300000, 'x'));
  EXPECT_EQ(contentOf(archive, 3), "");
  EXPECT_EQ(entries[0].external_attributes, 0u);
  // The upper 16 bits hold the Unix mode: 0100000 for a regular file plus the 0444 set above.
  EXPECT_EQ(entries[2].external_attributes >> 16, 0100444u);
  EXPECT_EQ(entries[2].external_attributes & 1, 1u) << "read-only files carry the DOS read-only bit";
  EXPECT_EQ(entries[4].flags & 0x0800, 0x0800) << "non-ASCII names are marked UTF-8";
  // Bit 3 says that the CRC and sizes follow the data in a descriptor, as a writer needs when it
  // does not know them in advance.
  EXPECT_EQ(entries[1].flags & 0x0008, 0x0008);
  for (const auto& e : entries) EXPECT_EQ(e.method, 8) << e.name;
  // The modification time travels; metadata.json has none.
  std::string raw = apitest::read_all(archive);
  // The first local header starts the file. Signature, version, flags and method take 4 + 2 + 2 +
  // 2 = 10 bytes, so time and date are the next four.
  EXPECT_EQ(raw.substr(10, 4), std::string(4, '\0')) << "DOS time and date of metadata.json";
  // The pattern contains a zero byte, so its length is given explicitly; without it the string
  // would end early.
  EXPECT_NE(raw.find(std::string("\x55\x54\x05\x00\x01", 5)), std::string::npos);
  if (::access("/usr/bin/unzip", X_OK) == 0) {
    EXPECT_EQ(std::system(("/usr/bin/unzip -tqq " + archive + " >/dev/null").c_str()), 0);
  }
}

// Large outputs are deflated in blocks on several threads; the joined stream must read back whole
// in another implementation, with the right CRCs, whether or not the size ends on a block.
TEST_F(ResultZipTest, LargeOutputsDeflatedInBlocksReadBackElsewhere) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Runs of 64 random bytes, which hardly compress, are mixed with similar JSON lines, which
  // compress well. The last line may overshoot, so the text is cut to exactly n bytes at the end,
  // if need be inside a character.
  auto make = [&](size_t n) {
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
      if (rng() % 4 == 0) {
        for (int i = 0; i < 64 && s.size() < n; ++i) s.push_back(static_cast<char>(rng()));
      } else {
        s += "{\"row\":" + std::to_string(rng() % 100000) + ",\"name\":\"Контрагент\"},\n";
      }
    }
    s.resize(n);
    return s;
  };
  // The sizes are 16777216 bytes, and 20971520 + 12345 = 20983865 bytes; the script's output is
  // compared with these numbers further down.
  const std::string even = make(16u << 20), odd = make((20u << 20) + 12345);
  apitest::write_all(out + "/data/sheet_0.json", even);
  apitest::write_all(out + "/data/sheet_1.json", odd);
  apitest::write_all(out + "/data/small.csv", "a;b\n1;2\n");
  std::string archive = tmp.path() + "/result.zip";
  ASSERT_TRUE(archive::pack_result(out, "{}", archive).ok());

  EXPECT_EQ(contentOf(archive, 1), even);
  EXPECT_EQ(contentOf(archive, 2), odd);
  std::string script = tmp.path() + "/check.py";
  // The script checks each entry against the source file on disk, both its stored CRC and its
  // content. metadata.json is skipped because it has no source file in the output folder.
  apitest::write_all(script, R"(import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for info in z.infolist():
    if info.filename == "metadata.json":
        continue
    src = open(sys.argv[2] + "/" + info.filename, "rb").read()
    assert info.CRC == zlib.crc32(src), info.filename
    assert z.read(info) == src, info.filename
    print(info.filename, info.file_size)
)");
  // Error output is folded into the same pipe, so a Python traceback ends up in "got" and is shown
  // when the exit status is not 0.
  FILE* p = ::popen(("python3 " + script + " " + archive + " " + out + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << got;
  EXPECT_EQ(got, "data/sheet_0.json 16777216\ndata/sheet_1.json 20983865\ndata/small.csv 8\n");
  EXPECT_EQ(std::system(("unzip -tqq " + archive + " >/dev/null").c_str()), 0);
}

// An empty folder still gives a valid archive with the report alone, while a folder that does not
// exist is an error.
TEST_F(ResultZipTest, EmptyAndMissingOutputFolders) {
  std::string archive = tmp.path() + "/result.zip";
  ASSERT_TRUE(archive::pack_result(out, "{}", archive).ok());
  auto entries = entriesOf(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "metadata.json");
  EXPECT_FALSE(archive::pack_result(tmp.path() + "/missing", "{}", archive).ok());
}

// An archive in data/ is used when there is none at the top; once both exist, the top-level one
// wins. The contents are not real ZIP data, which shows that the file is copied without being
// opened as an archive.
TEST_F(ResultZipTest, AReadyArchiveIsTakenAsItIs) {
  std::string archive = tmp.path() + "/result.zip";
  apitest::write_all(out + "/data/result.zip", "data-level archive");
  ASSERT_TRUE(archive::ensure_result_zip(out, "{}", archive).ok());
  EXPECT_EQ(apitest::read_all(archive), "data-level archive");
  apitest::write_all(out + "/result.zip", "top-level archive");
  ASSERT_TRUE(archive::ensure_result_zip(out, "{}", archive).ok());
  EXPECT_EQ(apitest::read_all(archive), "top-level archive");
  // Source and destination are the same file here. Opening it for writing before reading would
  // empty it, so this case has to leave it as it is.
  ASSERT_TRUE(archive::ensure_result_zip(out, "{}", out + "/result.zip").ok());
  EXPECT_EQ(apitest::read_all(out + "/result.zip"), "top-level archive");
  // A link named result.zip would hand out whatever it points at: it is packed around instead.
  fs::remove(out + "/result.zip");
  fs::remove(out + "/data/result.zip");
  fs::create_symlink("/etc/passwd", out + "/data/result.zip");
  ASSERT_TRUE(archive::ensure_result_zip(out, "{}", archive).ok());
  // The link is neither followed as a ready archive nor packed as an entry, so the report stands
  // alone.
  auto entries = entriesOf(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "metadata.json");
  // The error names the source path that could not be read.
  EXPECT_TRUE(archive::copy_file_local(tmp.path() + "/nope", archive).error().message().find("nope") !=
              std::string::npos);
}

}  // namespace
