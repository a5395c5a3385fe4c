// The MCP upload store (chunk order, gaps, duplicates, limits, expiry, the store-wide caps) and
// the choice of a tool's file, with server paths confined to the allowed directory.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "jobopts/base64.h"
#include "mcp/file_store.h"
#include "test_support.h"

namespace {

using gw::mcp::FileStore;
using Json = nlohmann::ordered_json;

std::string b64(const std::string& s) { return gw::jobopts::base64_encode(s); }

struct FakeClock {
  // Tests move time only by adding to this value, so the store sees no time pass between two calls
  // unless a test says so.
  FileStore::Clock::time_point t = FileStore::Clock::time_point() + std::chrono::hours(1000);
  // The returned function holds a pointer to this object, not a copy of the time. The clock must
  // therefore stay alive and in place as long as the store built with it, which is why each test
  // declares it before its store.
  std::function<FileStore::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// The parts arrive as 1, 3, 2, and the bytes are joined by part number, not by arrival: "AAA",
// then "BBBB", then "CC" make 3 + 4 + 2 = 9 bytes.
TEST(UploadStore, PartsInAnyOrderWithoutGaps) {
  FakeClock clock;
  FileStore store({}, std::chrono::minutes(60), clock.fn());
  auto s = store.start("order.xlsx", 1, b64("AAA"), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->status, "partial");
  EXPECT_EQ(s->size_bytes, 3);
  const std::string id = s->file_id;
  // The length of a UUID in its hyphenated text form.
  EXPECT_EQ(id.size(), 36u);

  auto early = store.get(id);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "file_id \"" + id + "\" ещё не загружен полностью (отправьте final=true на последнем чанке)");

  // The call fails because of the gap, yet it has an effect: part 3 and its final mark are kept. A
  // caller must not send part 3 again, only the missing part 2.
  auto gap = store.add_part(id, b64("CC"), 3, true);
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message(), "не получен part 2 (ждём части 1..3 в любом порядке, но без пропусков)");
  // A duplicate is recognised by its number alone. The different byte sent here does not replace
  // the stored "AAA", as the joined text further down shows.
  auto dup = store.add_part(id, b64("X"), 1, false);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "part 1 уже получен (дубликат)");

  // Final is set on part 2 as well, but that does not cut the file off there: part 3 is already
  // stored and its bytes still follow.
  auto done = store.add_part(id, b64("BBBB"), 2, true);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->status, "complete");
  EXPECT_EQ(done->size_bytes, 9) << "part 3 sent with the refused final stays stored";
  auto f = store.get(id);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->bytes, "AAABBBBCC");
  EXPECT_EQ(f->file_name, "order.xlsx");
  EXPECT_TRUE(store.get(id).ok()) << "a complete upload can be read again";

  // Completion closes the upload for good, so even the next free number is refused.
  auto more = store.add_part(id, b64("D"), 4, false);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "file_id \"" + id + "\" уже загружен полностью");
}

TEST(UploadStore, FinalChunkFirstCompletesWhenTheGapsFill) {
  // Chunks may come in any order: a final chunk that arrives before the middle ones is kept, and
  // the upload completes with whichever part fills the last gap, final or not.
  FakeClock clock;
  FileStore store({}, std::chrono::minutes(60), clock.fn());
  auto s = store.start("order.csv", 1, b64("A"), false);
  ASSERT_TRUE(s.ok());
  const std::string id = s->file_id;
  // The final part fixes the expected range at 1..4. Parts 2 and 3 are both absent, and the
  // message names the lowest one.
  auto fin = store.add_part(id, b64("D"), 4, true);
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error().message(), "не получен part 2 (ждём части 1..4 в любом порядке, но без пропусков)");
  // A part without the final mark succeeds even while a gap remains; the caller learns of the
  // unfinished state from the status, not from an error.
  auto three = store.add_part(id, b64("C"), 3, false);
  ASSERT_TRUE(three.ok()) << three.error().message();
  EXPECT_EQ(three->status, "partial") << "part 2 is still missing";
  auto two = store.add_part(id, b64("B"), 2, false);
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(two->status, "complete");
  EXPECT_EQ(two->size_bytes, 4);
  auto f = store.get(id);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->bytes, "ABCD");
}

// The store-wide caps of 8 uploads and 1000 bytes are far from reached here, so each refusal comes
// from the share of one owner: 2 uploads and 10 bytes.
TEST(UploadStore, OneAddressGetsOnlyItsShare) {
  FakeClock clock;
  gw::mcp::UploadCaps caps;
  caps.max_uploads = 8;
  caps.max_total_bytes = 1000;
  caps.max_uploads_per_owner = 2;
  caps.max_bytes_per_owner = 10;
  FileStore store(caps, std::chrono::minutes(60), clock.fn());
  ASSERT_TRUE(store.start("a.csv", 1, b64("1"), true, "10.0.0.1").ok());
  auto second = store.start("b.csv", 1, b64("1"), false, "10.0.0.1");
  ASSERT_TRUE(second.ok());
  // The first upload is complete and the second is not, yet both count, so a third goes over the
  // limit of 2.
  auto third = store.start("c.csv", 1, b64("1"), true, "10.0.0.1");
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().message().find("для одного адреса"), std::string::npos) << third.error().message();
  // This address already holds 1 + 1 bytes, and 9 more would make 11. No address is passed with a
  // later part: it is charged to the owner who started the upload.
  auto too_big = store.add_part(second->file_id, b64("123456789"), 2, true);
  ASSERT_FALSE(too_big.ok()) << "10 bytes are this address's share";
  EXPECT_NE(too_big.error().message().find("для одного адреса"), std::string::npos);
  EXPECT_TRUE(store.start("d.csv", 1, b64("1"), true, "10.0.0.2").ok()) << "another address is not refused";
  // One minute past the 60-minute life, with no new part in between, so both uploads of the first
  // address have run out.
  clock.t += std::chrono::minutes(61);
  EXPECT_TRUE(store.start("e.csv", 1, b64("1"), true, "10.0.0.1").ok()) << "expired uploads give the share back";
}

TEST(UploadStore, NewPartsRenewTheLifeOnlyUpToTwiceTheTtl) {
  FakeClock clock;
  FileStore store({}, std::chrono::minutes(60), clock.fn());
  auto s = store.start("a.csv", 1, b64("a"), false);
  ASSERT_TRUE(s.ok());
  // Parts 2 to 5 arrive at 30, 60, 90 and 120 minutes. From 90 minutes on, the upload is alive
  // only because earlier parts renewed it. The part at exactly 120 minutes is still accepted, so
  // the outer bound includes its last moment.
  for (int part = 2; part <= 5; ++part) {
    clock.t += std::chrono::minutes(30);
    ASSERT_TRUE(store.add_part(s->file_id, b64("b"), part, false).ok()) << part;
  }
  // Last part at 120 minutes; the upload lives until 120 minutes after its first part, not 180.
  clock.t += std::chrono::minutes(1);
  // It is now minute 121, one minute after the last accepted part. Renewal alone would keep the
  // upload alive until 180, so this refusal can only come from the bound of twice the TTL.
  auto gone = store.add_part(s->file_id, b64("c"), 6, true);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("неизвестный file_id"), std::string::npos);
}

TEST(UploadStore, RefusalsOfChunksAndParts) {
  FileStore store({}, std::chrono::minutes(60));
  struct Case {
    int64_t part;
    std::string data;
    bool final;
    // Left empty when the chunk must be accepted.
    std::string error;
  };
  // The exact texts also pin the order of the checks. Part 513 without a file_id breaks two rules,
  // and the limit of 512 is the one reported. The length limit counts base64 characters, not
  // decoded bytes: 65540 is the first multiple of four above 65536. In the last two rows the
  // reported offset is 0 for a group of four cut short and 2 for the space standing at that
  // position.
  const std::vector<Case> cases = {
      {2, b64("a"), false,
       "новый upload без file_id возможен только с part=1 (получено part=2): начните загрузку заново с part=1, "
       "получите file_id и продолжайте с ним"},
      {2, b64("a"), true, "первый чанк с final=true должен быть part=1 (файл из одного чанка)"},
      {513, b64("a"), false, "part 513 превышает лимит 512 чанков"},
      {1, "", false, "требуется параметр 'data' (base64-чанк)"},
      {1, std::string(65540, 'A'), false, "чанк слишком большой: 65540 символов (макс 65536)"},
      {1, "YWJj", false, ""},
      {1, "YWJ", false, "data: некорректный base64: illegal base64 data at input byte 0"},
      {1, "YW J", false, "data: некорректный base64: illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = store.start("a.csv", c.part, c.data, c.final);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok()) << c.part;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The largest chunk passes; so does part 512.
  auto big = store.start("a.csv", 1, std::string(65536, 'A'), false);
  ASSERT_TRUE(big.ok());
  // Four base64 characters carry three bytes: 65536 / 4 * 3 = 49152.
  EXPECT_EQ(big->size_bytes, 49152);
  // Parts 2 to 511 are absent, which is no error for a part that is not final.
  EXPECT_TRUE(store.add_part(big->file_id, b64("z"), 512, false).ok());
  auto unknown = store.add_part("nope", b64("z"), 2, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "неизвестный file_id \"nope\" (загрузите файл через file_upload)");
}

// The life runs from the last part, not from the first or from a read. The last part comes at 50
// minutes, the read at 100 succeeds, and at 111 the upload is gone, 61 minutes after that part. If
// reading renewed it, it would still be there. The bound of 120 minutes is not reached, so it
// plays no role.
TEST(UploadStore, UploadsExpireAfterTheirLastPart) {
  FakeClock clock;
  FileStore store({}, std::chrono::minutes(60), clock.fn());
  auto s = store.start("a.csv", 1, b64("a"), false);
  ASSERT_TRUE(s.ok());
  clock.t += std::chrono::minutes(50);
  ASSERT_TRUE(store.add_part(s->file_id, b64("b"), 2, true).ok()) << "a new part renews the expiry";
  clock.t += std::chrono::minutes(50);
  EXPECT_TRUE(store.get(s->file_id).ok());
  clock.t += std::chrono::minutes(11);
  auto gone = store.get(s->file_id);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("неизвестный file_id"), std::string::npos);
}

TEST(UploadStore, StoreWideCapsBoundMemory) {
  FakeClock clock;
  // The caps are filled by position, so the order of the first two members of the struct matters
  // here; the other members keep their defaults.
  FileStore store({/*max_uploads=*/2, /*max_total_bytes=*/10}, std::chrono::minutes(1), clock.fn());
  auto a = store.start("a.csv", 1, b64("123456"), false);
  ASSERT_TRUE(a.ok());
  // 6 + 5 goes over the cap of 10. The refused bytes must not stay counted, or the one-byte upload
  // that follows would not fit either.
  EXPECT_FALSE(store.add_part(a->file_id, b64("12345"), 2, false).ok()) << "11 bytes in all";
  ASSERT_TRUE(store.start("b.csv", 1, b64("1"), true).ok());
  // The bytes would fit, at 6 + 1 + 1 = 8; it is the count of two uploads that refuses this one.
  auto third = store.start("c.csv", 1, b64("1"), true);
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().message().find("хранилище загрузок заполнено"), std::string::npos);
  clock.t += std::chrono::minutes(2);
  // Nine bytes fit under the cap of 10 only if the seven held before are given back as well as the
  // two places.
  EXPECT_TRUE(store.start("c.csv", 1, b64("123456789"), true).ok()) << "expired uploads free their room";
}

// Lays out an allowed directory with one good file, and three ways out of it: a neighbouring
// directory, a file one level up, and a link that points to that file.
class FileSource : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/data";
    std::filesystem::create_directories(root);
    // The name begins with the allowed directory's own name, so a check that compares only the
    // leading text of the two paths would let this directory through.
    std::filesystem::create_directories(tmp.path() + "/data2");
    std::ofstream(root + "/in.csv") << "a,b\n1,2\n";
    std::ofstream(tmp.path() + "/data2/secret.csv") << "x\n";
    std::ofstream(tmp.path() + "/outside.csv") << "x\n";
    std::filesystem::create_symlink(tmp.path() + "/outside.csv", root + "/link.csv");
  }
  // Settings are shared by the whole process; without this, a test's allowed root would leak into
  // the next test.
  void TearDown() override { gwtest::reset_config(); }
  gw::mcp::SourcedFile source(const Json& args, int64_t limit_mb = 1) {
    // The settings are fetched on every call, so a test can change them between two calls and keep
    // the same store.
    return gw::mcp::mcp_file_source(args, limit_mb, store, gw::config::settings().agent);
  }
  gwtest::TempDir tmp;
  std::string root;
  FileStore store{{}, std::chrono::minutes(60)};
};

TEST_F(FileSource, PathsOnlyInsideTheAllowedDirectory) {
  gwtest::reset_config();
  auto off = source(Json{{"file_path", root + "/in.csv"}});
  EXPECT_EQ(off.error.value_or(""), "file_path отключён (включите mcp.allow_file_paths=true)");
  // The source is reported along with an error too; the hint about cut-off text needs it.
  EXPECT_EQ(off.source, "file_path");

  // The switch alone opens nothing: while no root is set, file paths stay refused with a message
  // of their own.
  gwtest::reset_config({{"mcp.allow_file_paths", true}});
  EXPECT_EQ(source(Json{{"file_path", root + "/in.csv"}}).error.value_or(""),
            "file_path отключён: не задан mcp.file_paths_root");

  // Blanks around the configured root are trimmed, and the refusal text below shows the trimmed
  // form.
  gwtest::reset_config({{"mcp.allow_file_paths", true}, {"mcp.file_paths_root", std::string(" ") + root + " "}});
  auto ok = source(Json{{"file_path", root + "/./in.csv"}});
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.bytes, "a,b\n1,2\n");
  EXPECT_EQ(ok.file_name, "in.csv");
  const std::string outside = "file_path вне разрешённого корневого каталога " + root;
  EXPECT_EQ(source(Json{{"file_path", tmp.path() + "/data2/secret.csv"}}).error.value_or(""), outside);
  // As text this path starts with the root; only after ".." is resolved does it turn out to lie
  // outside.
  EXPECT_EQ(source(Json{{"file_path", root + "/../outside.csv"}}).error.value_or(""), outside);
  EXPECT_EQ(source(Json{{"file_path", root + "/link.csv"}}).error.value_or(""), outside)
      << "a link inside the root must not lead out of it";
  // The root passes the check of place and fails the one of kind, since it is a directory.
  EXPECT_EQ(source(Json{{"file_path", root}}).error.value_or(""), "file_path должен указывать на обычный файл");
  EXPECT_EQ(source(Json{{"file_path", "data/in.csv"}}).error.value_or(""), "file_path должен быть абсолютным");
  // Checks only how the message starts, because the rest of it depends on the temporary directory.
  EXPECT_EQ(source(Json{{"file_path", root + "/missing.csv"}}).error.value_or("").rfind("file not found: ", 0), 0u);
}

TEST_F(FileSource, OrderOfSourcesAndSizeLimit) {
  gwtest::reset_config();
  auto id = store.start("up.csv", 1, b64("from-store"), true);
  ASSERT_TRUE(id.ok());
  // All the inputs are valid, so this fixes the precedence: file_id comes before file_base64, and
  // the name given in the arguments is ignored.
  auto by_id = source(Json{{"file_id", id->file_id}, {"file_base64", b64("inline")}, {"file_name", "x.xlsx"}});
  EXPECT_EQ(by_id.bytes, "from-store");
  EXPECT_EQ(by_id.file_name, "up.csv") << "the upload's own name wins";
  // A file_id that is not a string is passed over, not refused, so the next source is used. No
  // name comes with it, which gives the default one.
  auto inline_b64 = source(Json{{"file_id", 5}, {"file_base64", b64("inline")}});
  EXPECT_EQ(inline_b64.source, "file_base64");
  EXPECT_EQ(inline_b64.file_name, "sample.xlsx");
  EXPECT_EQ(source(Json::object()).error.value_or(""), "требуется file_id, file_base64 или file_path");

  // Exactly 1 MB, 1024 * 1024 bytes. The limit is inclusive: this size passes and one byte more is
  // refused, measured on the decoded bytes.
  const std::string exact(1048576, 'x');
  EXPECT_FALSE(source(Json{{"file_base64", b64(exact)}}).error);
  EXPECT_EQ(source(Json{{"file_base64", b64(exact + "y")}}).error.value_or(""), "размер файла превышает лимит 1 MB");

  // The hint depends on the length of the base64 text: 4097 characters get it, while 4096, tried
  // below, leave the message unchanged.
  Json long_bad{{"file_base64", std::string(4097, '!')}};
  auto bad = source(long_bad);
  EXPECT_NE(gw::mcp::mcp_truncated_hint(long_bad, bad.source, *bad.error).find("(подсказка: file_base64 длинный"),
            std::string::npos);
  Json short_bad{{"file_base64", std::string(4096, '!')}};
  EXPECT_EQ(gw::mcp::mcp_truncated_hint(short_bad, "file_base64", "e"), "e");
}

TEST(InjectFileName, FillsOnlyAnEmptyName) {
  // An input that is not an object is replaced by one holding the name, so its old value is lost.
  // The text is written anew with sorted keys, which is why "b" now stands before "input".
  EXPECT_EQ(gw::mcp::mcp_inject_file_name(R"({"input":"x","b":1})", "a.csv"), R"({"b":1,"input":{"file_name":"a.csv"}})");
  EXPECT_EQ(gw::mcp::mcp_inject_file_name(R"({"input":{"file_name":"keep.xlsx"}})", "a.csv"),
            R"({"input":{"file_name":"keep.xlsx"}})");
  EXPECT_EQ(gw::mcp::mcp_inject_file_name("null", "a.csv"), "null");
  // The text comes back byte for byte, with its blank and its key order, so on this path it is not
  // parsed and written again.
  EXPECT_EQ(gw::mcp::mcp_inject_file_name(R"({"z":1, "a":2})", ""), R"({"z":1, "a":2})");
}

}  // namespace
