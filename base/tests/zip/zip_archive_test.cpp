// ZIP reader: directory parsing (plain, ZIP64, prepended stub, comment), entry decoding through every
// input kind and deflate backend, and the refusal of truncated, corrupt and malicious archives.
#include "base/zip/zip_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base/io/byte_stream.h"
#include "base/zip/entry_reader.h"
#include "base/zip/zip_writer.h"
#include "support/xlsx_fixture.h"

namespace gw::zip {
namespace {

using gw::test::build_zip;
using gw::test::ZipFixtureEntry;
using gw::test::ZipMethod;
using gw::test::ZipWriteOptions;
using E = gw::test::ZipFixtureEntry;

// Repeatable, compressible filler: the same seed gives the same text, since the standard fixes the
// output of mt19937. The modulus in the loop must match the number of words.
std::string sample_text(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  static const char* words[] = {"<row r=\"1\">", "<c r=\"A1\" t=\"s\">", "<v>42</v>", "</c>", "Привет",
                                "data "};
  std::string s;
  while (s.size() < n) s += words[rng() % 6];
  // The last word may overshoot n, so the text is cut to the exact size. This can split a Cyrillic
  // letter, which does not matter because contents are compared as bytes.
  s.resize(n);
  return s;
}

std::shared_ptr<const ZipArchive> open_ok(std::string bytes, const ZipLimits& limits = {}) {
  // A non-fatal EXPECT is used because gtest's ASSERT macros need a function returning void. On
  // failure the result is null, so callers check the pointer before using it.
  auto r = ZipArchive::open(MemoryInput::copy_of(std::move(bytes)), limits);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

std::string error_of(std::string bytes, const ZipLimits& limits = {}) {
  auto r = ZipArchive::open(MemoryInput::copy_of(std::move(bytes)), limits);
  // An archive that opens unexpectedly yields "(opened)", which contains none of the expected
  // messages, so the caller's search fails and prints it.
  return r.ok() ? std::string("(opened)") : r.error().message();
}

// Reads entry `name` whole, in steps of `cap` bytes; answers the content or the error text.
std::string read_named(const std::shared_ptr<const ZipArchive>& a, const std::string& name,
                       size_t cap = 1 << 16, DeflateBackend backend = DeflateBackend::Auto) {
  // Every outcome is folded into one string: "(missing)" for an unknown name, "ERR " plus the
  // message for a failed open or read, otherwise the content. An empty entry gives an empty
  // string.
  auto idx = a->find(name);
  if (!idx) return "(missing)";
  auto rd = EntryReader::open(a, *idx, backend);
  if (!rd.ok()) return "ERR " + rd.error().message();
  std::string out;
  std::string buf(cap, '\0');
  for (;;) {
    auto n = (*rd)->read(reinterpret_cast<uint8_t*>(buf.data()), cap);
    if (!n.ok()) return "ERR " + n.error().message();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(ZipArchive, ReadsEntriesOfEveryMethodThroughEveryInputKind) {
  const std::string big = sample_text(3 << 20);  // spans many decode steps
  const std::vector<ZipFixtureEntry> entries = {E("stored.txt", "hello stored", ZipMethod::Stored),
                                                E("deflate.xml", big),
                                                E("zstd.xml", sample_text(500000, 3), ZipMethod::Zstd),
                                                E("empty.txt", ""), E("dir/", "", ZipMethod::Stored)};
  for (bool zip64 : {false, true}) {
    ZipWriteOptions opt;
    opt.force_zip64 = zip64;
    const std::string bytes = build_zip(entries, opt);

    // mkstemp writes the final name over the X's, so the path has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/gw_zip_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    auto file_in = FileInput::open(path);
    auto mapped_in = MappedFileInput::open(path);
    // Both results are checked before the list below dereferences them; taking the value of a
    // failed Result throws.
    ASSERT_TRUE(file_in.ok() && mapped_in.ok());
    std::vector<std::pair<std::string, std::shared_ptr<const RandomAccessInput>>> inputs = {
        {"memory", MemoryInput::copy_of(bytes)}, {"pread", *file_in}, {"mmap", *mapped_in}};
    for (auto& [kind, input] : inputs) {
      SCOPED_TRACE(kind + (zip64 ? " zip64" : ""));
      auto a = ZipArchive::open(input);
      ASSERT_TRUE(a.ok()) << a.error().message();
      ASSERT_EQ((*a)->entries().size(), entries.size());
      // Index 4 is "dir/", which relies on the directory keeping the order in which the fixture
      // wrote the entries.
      EXPECT_TRUE((*a)->entries()[4].is_directory());
      for (const auto& e : entries) EXPECT_EQ(read_named(*a, e.name), e.data) << e.name;
    }
    std::remove(path);
  }
}

TEST(ZipArchive, DeflateBackendsAndReadSizesAgree) {
  const std::string text = sample_text(1 << 20, 11);
  auto a = open_ok(build_zip({E("a.xml", text)}));
  ASSERT_TRUE(a);
  for (auto backend : {DeflateBackend::Zlib, DeflateBackend::Isal}) {
    // A cap of 1 or 7 makes the decoder stop and resume constantly in mid-stream, while 4 MiB
    // exceeds the whole 1 MiB text, so the buffer is never the limit.
    for (size_t cap : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 22}) {
      if (cap == 1 && backend == DeflateBackend::Isal) continue;  // same code path as 7, only slower
      EXPECT_EQ(read_named(a, "a.xml", cap, backend), text) << "cap " << cap;
    }
  }
}

// Entries made of blocks deflated on their own (as several threads make them) join into one stream
// that zlib and ISA-L both inflate; the archive goes into a sink, entries streamed and entries of
// blocks side by side; an entry takes one kind of data only.
TEST(ZipArchive, WriterJoinsDeflatedBlocksIntoOneEntryInASink) {
  const std::string text = sample_text(3 << 20, 5);
  StringSink sink;
  auto zw = ZipWriter::create(sink);
  ASSERT_TRUE(zw->begin_entry("streamed.txt").ok());
  ASSERT_TRUE(zw->write("hello").ok());
  ASSERT_TRUE(zw->begin_entry("blocks.xml").ok());
  std::string deflated;
  // The pairs cover the 3 MiB text without a gap: 1000 bytes, an empty block, the rest of the
  // first 2 MiB, then the last 1 MiB.
  for (const auto& [from, size] : std::vector<std::pair<size_t, size_t>>{{0, 1000}, {1000, 0}, {1000, (2 << 20) - 1000},
                                                                        {2 << 20, 1 << 20}}) {
    const std::string_view part = std::string_view(text).substr(from, size);
    // deflate_block has to replace what the string held, since the loop reuses it without
    // clearing. The writer gets the CRC and the plain size passed along because the data it
    // receives is already compressed.
    auto crc = deflate_block(part, deflated);
    ASSERT_TRUE(crc.ok()) << crc.error().message();
    ASSERT_TRUE(zw->write_deflated(deflated, *crc, part.size()).ok());
  }
  // The open entry already holds deflated blocks, so plain data is refused. This archive is then
  // abandoned, and the checks go on with a fresh writer and sink.
  EXPECT_FALSE(zw->write("mixed").ok());
  StringSink other;
  auto second = ZipWriter::create(other);
  ASSERT_TRUE(second->begin_entry("empty_blocks").ok());
  // An entry made of nothing but an empty block must still form a complete stream. Its CRC is 0,
  // the CRC-32 of no bytes, and the entry after it must remain readable.
  ASSERT_TRUE(second->write_deflated({}, 0, 0).ok());
  ASSERT_TRUE(second->begin_entry("after.txt").ok());
  ASSERT_TRUE(second->write("x").ok());
  ASSERT_TRUE(second->finish().ok());
  // A ZIP keeps its directory at the end, so the archive is opened only after finish() has
  // succeeded.
  auto b = open_ok(other.data());
  ASSERT_TRUE(b);
  EXPECT_EQ(read_named(b, "empty_blocks"), "");
  EXPECT_EQ(read_named(b, "after.txt"), "x");

  StringSink good;
  auto zw2 = ZipWriter::create(good);
  ASSERT_TRUE(zw2->begin_entry("streamed.txt").ok());
  ASSERT_TRUE(zw2->write("hello").ok());
  ASSERT_TRUE(zw2->begin_entry("blocks.xml").ok());
  ASSERT_TRUE(zw2->write_deflated({}, 0, 0).ok());  // an empty block anywhere changes nothing
  // 3,145,728 bytes make four blocks of 700,000 and a last one of 345,728. substr clamps that last
  // one, hence part.size() and not the step is given to the writer.
  for (size_t from = 0; from < text.size(); from += 700'000) {
    const std::string_view part = std::string_view(text).substr(from, 700'000);
    auto crc = deflate_block(part, deflated);
    ASSERT_TRUE(crc.ok());
    ASSERT_TRUE(zw2->write_deflated(deflated, *crc, part.size()).ok());
  }
  ASSERT_TRUE(zw2->finish().ok());
  // Compared after finish(), so the count has to include the directory and the end record as well
  // as the entries.
  EXPECT_EQ(zw2->bytes_written(), good.data().size());
  auto a = open_ok(good.data());
  ASSERT_TRUE(a);
  for (auto backend : {DeflateBackend::Zlib, DeflateBackend::Isal}) {
    EXPECT_EQ(read_named(a, "streamed.txt", 1 << 16, backend), "hello");
    EXPECT_EQ(read_named(a, "blocks.xml", 1 << 16, backend), text);
  }
}

TEST(ZipArchive, FindsNamesIgnoringCaseAndBackslashes) {
  auto a = open_ok(build_zip(
      {E("xl/Workbook.xml", "w"), E("xl\\worksheets\\sheet1.xml", "s"), E("xl/workbook.xml", "dup")}));
  ASSERT_TRUE(a);
  // The first and third names differ only in case, so each exact spelling must reach its own
  // entry.
  EXPECT_EQ(read_named(a, "xl/Workbook.xml"), "w");
  EXPECT_EQ(read_named(a, "xl/workbook.xml"), "dup");  // an exact match wins over a folded one
  // This lookup needs both foldings at once: the stored name is lower case and uses backslashes.
  EXPECT_EQ(read_named(a, "XL/WORKSHEETS/SHEET1.XML"), "s");
  EXPECT_EQ(read_named(a, "xl/worksheets/sheet1.xml"), "s");
  EXPECT_FALSE(a->find("xl/styles.xml").has_value());
}

TEST(ZipArchive, ToleratesAPrependedStubAndAComment) {
  ZipWriteOptions opt;
  // The stub moves the first local header to byte 1000. The comment makes the end record start 36
  // bytes before the end (22 fixed plus 14 of text), so it has to be searched for.
  opt.prefix = std::string(1000, 'M');
  opt.comment = "made by a test";
  for (bool zip64 : {false, true}) {
    opt.force_zip64 = zip64;
    auto a = open_ok(build_zip({E("a.txt", "alpha"), E("b.txt", "beta", ZipMethod::Stored)}, opt));
    ASSERT_TRUE(a);
    EXPECT_EQ(read_named(a, "a.txt"), "alpha");
    EXPECT_EQ(read_named(a, "b.txt"), "beta");
  }
}

TEST(ZipArchive, RefusesTruncatedOrForeignInput) {
  const std::string good = build_zip({E("a.xml", sample_text(20000)), E("b.xml", "bee")});
  struct Case {
    std::string name, bytes, expect;
  } cases[] = {
      {"empty", "", "too small"},
      {"text", "this is not a zip archive at all, just some text", "end of central directory not found"},
      {"cut in the end record", good.substr(0, good.size() - 5), "end of central directory not found"},
      {"cut in the data", good.substr(0, good.size() / 2), "end of central directory not found"},
      {"head cut off", good.substr(good.size() / 2), "impossible offset"},
  };
  for (const auto& c : cases) {
    std::string err = error_of(c.bytes);
    EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
    // rfind with position 0 can match only at the start, so this is a prefix test: each refusal
    // must begin with "ZIP: ".
    EXPECT_EQ(err.rfind("ZIP: ", 0), 0u) << c.name << ": " << err;
  }

  // Entry data cut away while the directory survives: reading the entry fails, opening does not.
  std::string cut = good;
  // A local header has 30 fixed bytes, followed by the 5 bytes of the name "a.xml"; this assumes
  // the fixture writes no extra field.
  const size_t data_start = 30 + 5;
  // The replacement has the same length as what it overwrites, so the offsets in the directory
  // still hold and only the entry's data is damaged.
  cut.replace(data_start + 100, 50, std::string(50, '\xff'));  // corrupt the deflate stream
  auto a = open_ok(cut);
  ASSERT_TRUE(a);
  std::string r = read_named(a, "a.xml");
  EXPECT_EQ(r.rfind("ERR ZIP: entry 'a.xml'", 0), 0u) << r;
}

TEST(ZipArchive, RefusesCorruptEntries) {
  // The size is repeated in the expected text "decompressed to 10000 bytes", so the two must
  // change together. The declared sizes miss it by ten either way: 10,010 and 9,990.
  const std::string text = sample_text(10000);
  struct Case {
    std::string name;
    ZipFixtureEntry entry;
    std::string expect;
  } cases[] = {
      {"crc", E("e", text).with_crc(0x12345678u), "CRC-32 mismatch"},
      {"stored crc", E("e", text, ZipMethod::Stored).with_crc(1), "CRC-32 mismatch"},
      {"declares more", E("e", text).declaring(text.size() + 10), "decompressed to 10000 bytes but declares"},
      {"declares less", E("e", text).declaring(text.size() - 10), "more than its declared"},
      {"zstd declares less", E("e", text, ZipMethod::Zstd).declaring(100), "more than its declared"},
      {"unknown method", E("e", "x", static_cast<ZipMethod>(12)).stored_as("x"),
       "unsupported compression method 12"},
      {"encrypted", E("e", "x", ZipMethod::Stored).with_flags(1), "encrypted"},
      {"truncated deflate", E("e", text).stored_as(gw::test::raw_deflate(text).substr(0, 200)),
       "ends before the stream does"},
      {"garbage deflate", E("e", text).stored_as(std::string(300, '\xff')), "corrupt deflate data"},
      {"garbage zstd", E("e", text, ZipMethod::Zstd).stored_as(std::string(300, '\x07')),
       "corrupt zstd data"},
  };
  for (const auto& c : cases) {
    // Opening must succeed for every case, because the faults lie in single entries and surface
    // only when one is opened or read; read_named reports both the same way.
    auto a = open_ok(build_zip({c.entry}));
    ASSERT_TRUE(a);
    std::string r = read_named(a, "e");
    // Should a read succeed by mistake, r holds the full 10,000 bytes, so the failure message
    // shows only the first 200.
    EXPECT_NE(r.find(c.expect), std::string::npos) << c.name << ": " << r.substr(0, 200);
  }
}

TEST(ZipArchive, StopsBombsAtTheLimitWithoutInflatingThem) {
  // 64 MiB of zeros in about 64 KiB of deflate.
  auto [bomb, crc] = gw::test::deflated_zeros(64ull << 20);
  // Makes sure the fixture really is a bomb: below this bound it expands more than 300 times.
  ASSERT_LT(bomb.size(), 200000u);

  // Honest about its size, over the per-entry limit: refused before any byte is decoded.
  ZipLimits small;
  // 16 MiB is the 16777216 in the message expected below, and the entry honestly declares 64 MiB.
  small.max_entry_bytes = 16u << 20;
  {
    auto a = open_ok(build_zip({E("bomb", "").stored_as(bomb).declaring(64ull << 20).with_crc(crc)}), small);
    std::string r = read_named(a, "bomb");
    EXPECT_NE(r.find("more than the limit of 16777216 bytes per entry"), std::string::npos) << r;
  }
  // Lying about its size: decoding stops one byte past the declared size.
  {
    auto a = open_ok(build_zip({E("bomb", "").stored_as(bomb).declaring(1000).with_crc(crc)}));
    // The reader opens without complaint, since the declared 1000 bytes are within every limit;
    // the lie can only show while decoding.
    auto rd = EntryReader::open(a, 0);
    ASSERT_TRUE(rd.ok());
    // The 1 MiB buffer is far larger than the declared size, so it must be the reader, not the
    // buffer, that keeps the output to 1000 bytes.
    std::vector<uint8_t> buf(1 << 20);
    // Result has no default constructor, so it starts as a success of 0 and is assigned again on
    // each pass of the loop.
    Result<size_t> n = size_t{0};
    uint64_t total = 0;
    while ((n = (*rd)->read(buf.data(), buf.size())).ok() && *n > 0) total += *n;
    // The loop also ends at a regular end of data, so the failure has to be asserted before
    // error() is used.
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().message().find("more than its declared 1000 bytes"), std::string::npos);
    EXPECT_LE(total, 1000u);
    // The archive's own counter must stay within the declared size too, so the surplus byte that
    // exposes the lie is not charged.
    EXPECT_LE(a->total_inflated(), 1000u);
  }
  // Declares 5 GiB: refused at the default limit.
  {
    // The ull suffix matters: 5 << 30 does not fit an int. The size is above the default of 4 GiB,
    // the 4294967296 in the message.
    auto a = open_ok(build_zip({E("bomb", "").stored_as(bomb).declaring(5ull << 30).with_crc(crc)}));
    std::string r = read_named(a, "bomb");
    EXPECT_NE(r.find("more than the limit of 4294967296 bytes per entry"), std::string::npos) << r;
  }
  // Many honest entries: the total limit of the archive stops them.
  {
    auto [ten, crc10] = gw::test::deflated_zeros(10u << 20);
    ZipLimits total;
    // 25 MiB is room for two entries of 10 MiB but not for a third, which would bring the sum to
    // 30 MiB.
    total.max_total_bytes = 25u << 20;
    auto zeros = [&](const char* name) {
      return E(name, "").stored_as(ten).declaring(10u << 20).with_crc(crc10);
    };
    auto a = open_ok(build_zip({zeros("a"), zeros("b"), zeros("c")}), total);
    // The order of the reads counts: the total is kept in the shared archive across readers, so
    // "a" and "b" use up 20 MiB before "c" is tried.
    EXPECT_EQ(read_named(a, "a").size(), 10u << 20);
    EXPECT_EQ(read_named(a, "b").size(), 10u << 20);
    std::string r = read_named(a, "c");
    EXPECT_NE(r.find("more than the limit of 26214400 bytes in total"), std::string::npos)
        << r.substr(0, 200);
    EXPECT_LE(a->total_inflated(), 25u << 20);
  }
}

TEST(ZipArchive, LimitsTheDirectory) {
  std::vector<ZipFixtureEntry> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(E(std::string("f").append(std::to_string(i)), "x", ZipMethod::Stored));
  ZipLimits l;
  l.max_entries = 5;
  EXPECT_NE(error_of(build_zip(many), l).find("10 entries, more than the limit of 5"), std::string::npos);
  // Back to the defaults first, or the limit of 5 entries would still be set and could refuse the
  // archive before its directory size is judged.
  l = {};
  // A directory record has 46 fixed bytes plus its name, so ten with two-letter names need at
  // least 480 bytes.
  l.max_central_directory_bytes = 100;
  EXPECT_NE(error_of(build_zip(many), l).find("exceeds the limit of 100"), std::string::npos);

  // A directory entry whose name runs past the directory's end.
  std::string bytes = build_zip({E("abc", "x", ZipMethod::Stored)});
  // This is the signature of a directory record. With the one-byte content "x", the first match is
  // the record of the only entry.
  const size_t cd = bytes.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  // Offset 28 holds the low byte of the little-endian name length. Raising it from 3 to 112 makes
  // the name reach beyond a directory that has just this one short record.
  bytes[cd + 28] = '\x70';  // name length 0x70
  EXPECT_NE(error_of(bytes).find("runs past the end of the directory"), std::string::npos) << error_of(bytes);
}

}  // namespace
}  // namespace gw::zip
