// The compound-document reader on memory images: streams through the FAT and the mini stream, and
// broken tables (loops, links outside the file, lying counts) refused cleanly.
#include "engines/xls/cfb.h"

#include <gtest/gtest.h>

#include "engines/xls/xls_globals.h"
#include "engines/xls/xls_workbook.h"
#include "engines/xls/xls_test_util.h"

namespace gw::xls {
namespace {

using xlstest::Bytes;

// Builds compound documents in memory with build_cfb, opens them through CompoundFile or the
// workbook readers, and compares the streams, cells or error text that come back. Streams of 4096
// bytes or more land in ordinary sectors and smaller ones in the mini stream, so the size passed
// to pattern decides which path a test takes. The error tests patch single fields of a finished
// image at fixed offsets, which ties them to the sector order that build_cfb produces.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Passes through a std::string because copy_of takes one. The vector is left intact, so a test can
// open the same image twice.
std::shared_ptr<zip::MemoryInput> input_of(const Bytes& b) {
  return zip::MemoryInput::copy_of(std::string(b.begin(), b.end()));
}

TEST(CompoundFile, ReadsStreamsThroughTheFatAndTheMiniStream) {
  // 5000 bytes fill ten 512-byte sectors of the main FAT; 100 bytes take two 64-byte mini sectors.
  const Bytes big = pattern(5000, 1), small = pattern(100, 9);
  auto img = xlstest::build_cfb({{"Workbook", big}, {"\x05SummaryInformation", small}});
  auto cf = CompoundFile::open(input_of(img.bytes));
  ASSERT_TRUE(cf.ok()) << cf.error().message();
  // The upper-case spelling must still find "Workbook": name lookup ignores case.
  const auto* wb = (*cf)->find_stream("WORKBOOK");
  ASSERT_NE(wb, nullptr);
  auto s = (*cf)->read_stream(*wb);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->is_view());  // consecutive sectors of a memory-resident file are read in place
  // The chain holds 5120 bytes, so equality also proves that the entry's size cuts the last sector
  // down to 5000.
  EXPECT_EQ(Bytes(s->bytes().begin(), s->bytes().end()), big);
  const auto* si = (*cf)->find_stream("\x05SummaryInformation");
  ASSERT_NE(si, nullptr);
  auto m = (*cf)->read_stream(*si);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(Bytes(m->bytes().begin(), m->bytes().end()), small);
  EXPECT_EQ((*cf)->find_stream("Book"), nullptr);
}

TEST(CompoundFile, BrokenTablesGiveCleanErrors) {
  const Bytes big = pattern(5000, 3);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below must not capture anything.
    void (*spoil)(xlstest::CfbImage&);
    const char* error;  // part of the message, at open or at the stream read
  };
  // With one 5000-byte stream the chain is sectors 2 to 11 and stream_start[0] is 2. The first
  // case makes FAT entry 3 name itself, and the second sends sector 5 back to sector 2.
  const Case cases[] = {
      {"sector points at itself",
       [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, i.kFatOffset + 4 * (i.stream_start[0] + 1), i.stream_start[0] + 1); },
       "loops"},
      {"chain loops back to its start",
       [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, i.kFatOffset + 4 * (i.stream_start[0] + 3), i.stream_start[0]); },
       "loops"},
      {"link outside the file",
       [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, i.kFatOffset + 4 * i.stream_start[0], 100000); },
       "outside the file"},
      {"directory chain points at itself", [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, i.kFatOffset + 4, 1); },
       "loops"},
      {"FAT sector count beyond the file", [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, 44, 0x7FFFFFFF); },
       "more FAT sectors"},
      {"directory tree loops",
       [](xlstest::CfbImage& i) { xlstest::put32(i.bytes, 512 * 2 + 128 + 72, 1); },  // entry 1's right sibling is itself
       "directory tree"},
      {"bad sector size", [](xlstest::CfbImage& i) { xlstest::put16(i.bytes, 30, 20); }, "sector size"},
      {"truncated header", [](xlstest::CfbImage& i) { i.bytes.resize(300); }, "truncated"},
  };
  for (const Case& c : cases) {
    // Every case spoils a fresh image, so the damage never adds up.
    auto img = xlstest::build_cfb({{"Workbook", big}});
    c.spoil(img);
    auto cf = CompoundFile::open(input_of(img.bytes));
    // Stays empty when the file opens but the stream is not found, which fails the check below as
    // well.
    std::string msg;
    if (!cf.ok()) {
      msg = cf.error().message();
    } else if (const auto* e = (*cf)->find_stream("Workbook")) {
      auto s = (*cf)->read_stream(*e);
      // A read that succeeds leaves a text that matches none of the expected errors, so the
      // failure shows how much was read.
      msg = s.ok() ? "read " + std::to_string(s->size()) + " bytes" : s.error().message();
    }
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(CompoundFile, StreamSizeBeyondItsChainReadsWhatTheChainHolds) {
  auto img = xlstest::build_cfb({{"Workbook", pattern(5000, 5)}});
  // Sector 1, the directory, starts at byte 1024; entry 1 is 128 bytes further on, with its size
  // field at 120.
  xlstest::put32(img.bytes, 512 * 2 + 128 + 120, 0x7FFFFFF0);  // the entry claims ~2 GB
  auto cf = CompoundFile::open(input_of(img.bytes));
  ASSERT_TRUE(cf.ok()) << cf.error().message();
  auto s = (*cf)->read_stream(*(*cf)->find_stream("Workbook"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->size(), 5120u);  // ten sectors, never more than the file
}

TEST(XlsOpen, EncryptedAndForeignContainersAreRefusedByName) {
  // One stream goes to the mini stream and one to ordinary sectors; the names alone must trigger
  // the refusal, as the contents are only a pattern.
  auto enc = xlstest::build_cfb({{"EncryptionInfo", pattern(200, 1)}, {"EncryptedPackage", pattern(5000, 2)}});
  auto wb = XlsWorkbook::open(input_of(enc.bytes));
  ASSERT_FALSE(wb.ok());
  EXPECT_NE(wb.error().message().find("password-protected"), std::string::npos) << wb.error().message();

  auto doc = xlstest::build_cfb({{"WordDocument", pattern(5000, 1)}});
  auto w = XlsWorkbook::open(input_of(doc.bytes));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("no Workbook stream"), std::string::npos) << w.error().message();

  // An encrypted workbook reached through content detection says the same.
  auto auto_opened = wb::open_workbook_auto(input_of(enc.bytes));
  ASSERT_FALSE(auto_opened.ok());
  EXPECT_NE(auto_opened.error().message().find("password-protected"), std::string::npos);
}

TEST(XlsOpen, SmallWorkbookStreamInTheMiniStreamOpensByContent) {
  using namespace xlstest;
  // Row 0, column 0, format index 0, followed by the eight bytes of the double.
  Bytes cell = cell_head(0, 0, 0);
  add_f64(cell, 2.5);
  const Bytes stream = workbook_stream(0x0600, {}, {{"Only", {{0x0203, cell}}}});
  // At 4096 bytes or more build_cfb would use ordinary sectors and the test would no longer cover
  // the mini stream.
  ASSERT_LT(stream.size(), 4096u);
  auto img = build_cfb({{"Workbook", stream}});
  auto source = wb::open_workbook_auto(input_of(img.bytes));
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_EQ((*source)->format(), wb::WorkbookFormat::Xls);
  EXPECT_EQ((*source)->sheet_names(), std::vector<std::string>{"Only"});
  CellLog log;
  ASSERT_TRUE((*source)->read_sheet(0, log).ok());
  EXPECT_EQ(log.cells, std::vector<std::string>{"0,0:f:2.5"});
}

}  // namespace
}  // namespace gw::xls
