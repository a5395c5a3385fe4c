// Output streams: buffering keeps byte order across small and large writes, the first back-end failure
// sticks, and the write-then-rename helper leaves either the whole file or nothing.
#include "formats/writers/output_stream.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace gw {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file comes back as an empty string, so callers compare the result with
// non-empty contents. Binary mode keeps the bytes free of newline translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the trailing X letters in place, so it needs a
    // mutable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "gw_ostream_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed clean-up through `ec` instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Bare names of files and directories at every depth, sorted because directory iteration has no
  // fixed order. A temporary file left behind below `path` shows up as an extra name.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Records every back-end call and fails once `fail_after` bytes would be exceeded.
class RecordingStream final : public OutputStream {
 public:
  RecordingStream(size_t capacity, size_t fail_after) : OutputStream(capacity), fail_after_(fail_after) {}
  std::string data;
  std::vector<size_t> calls;

 protected:
  // The size is recorded before the limit check, so a refused call counts in `calls` too, while
  // `data` stays as it was. With a limit of 6 and 4 bytes held, 2 more pass (6 is not above 6) and
  // a further 10 are refused whole.
  Status sink_write(const char* p, size_t n) override {
    calls.push_back(n);
    if (data.size() + n > fail_after_) return make_error("disk full");
    data.append(p, n);
    return Status::success();
  }

 private:
  size_t fail_after_;
};

TEST(OutputStream, BufferedWritesKeepOrderAndBatchSmallPieces) {
  // SIZE_MAX as the limit means the sink does not fail here; only the 8-byte buffer shapes the
  // calls.
  RecordingStream s(8, SIZE_MAX);
  ASSERT_TRUE(s.write_all("abc").ok());
  ASSERT_TRUE(s.write_all("defgh").ok());  // exactly fills the buffer: nothing handed on yet
  EXPECT_TRUE(s.calls.empty());
  ASSERT_TRUE(s.write_all("ij").ok());     // drains 8, keeps 2
  ASSERT_TRUE(s.write_all(std::string(20, 'x')).ok());  // drains 2, large piece goes straight through
  ASSERT_TRUE(s.write_fmt("{}-{}", 7, "z").ok());
  ASSERT_TRUE(s.flush().ok());
  EXPECT_EQ(s.data, "abcdefghij" + std::string(20, 'x') + "7-z");
  // 3 + 5 bytes leave as one call of 8, "ij" as 2, the 20-byte piece uncopied into the buffer, and
  // "7-z" as 3 on flush: 33 bytes in all.
  EXPECT_EQ(s.calls, (std::vector<size_t>{8, 2, 20, 3}));
  EXPECT_EQ(s.bytes_written(), s.data.size());
}

TEST(OutputStream, FirstFailureIsStickyAndNothingFollowsIt) {
  RecordingStream s(4, 6);
  ASSERT_TRUE(s.write_all("abcd").ok());
  ASSERT_TRUE(s.write_all("ef").ok());  // drains "abcd"
  Status st = s.write_all("0123456789");  // drains "ef", then the big piece fails
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_TRUE(s.failed());
  // Taken after the failure, so the later write and flush can be shown to add no back-end call.
  size_t calls = s.calls.size();
  Status again = s.write_all("x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "disk full");
  EXPECT_FALSE(s.flush().ok());
  EXPECT_EQ(s.calls.size(), calls) << "a failed stream must not reach the back end again";
  EXPECT_EQ(s.data, "abcdef");
}

TEST(OutputStream, MemoryStreamAppendsToBorrowedString) {
  std::string target = "pre:";
  MemoryOutputStream m(target);
  // No flush comes before the comparison below: the target must hold the bytes as soon as the
  // write returns.
  ASSERT_TRUE(m.write_all("abc").ok());
  ASSERT_TRUE(m.write_fmt("{:03}", 5).ok());
  EXPECT_EQ(target, "pre:abc005");
  MemoryOutputStream own;
  ASSERT_TRUE(own.write_all("q").ok());
  EXPECT_EQ(own.take(), "q");
  EXPECT_EQ(own.str(), "");
}

TEST(FileOutputStream, WritesAndReportsOpenErrorsWithSystemText) {
  TempDir dir;
  auto f = FileOutputStream::create((dir.path / "a.txt").string(), 16);
  ASSERT_TRUE(f.ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*f)->write_fmt("{},", i).ok());
  // The last numbers may still sit in the 16-byte buffer, so the file is complete only after
  // close.
  ASSERT_TRUE((*f)->close().ok());
  std::string expect;
  for (int i = 0; i < 100; ++i) expect += std::to_string(i) + ",";
  EXPECT_EQ(read_file(dir.path / "a.txt"), expect);

  // Unlike AtomicFileOutput::create, this create does not make missing parent directories.
  auto bad = FileOutputStream::create((dir.path / "missing" / "b.txt").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
}

TEST(FileOutputStream, DeviceFullIsReportedAsTheSystemError) {
  // Opening /dev/full works, but writing to it gives ENOSPC, so the error can only appear once the
  // buffer is drained.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
  auto f = FileOutputStream::create("/dev/full", 4);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write_all("ab").ok());  // still buffered
  Status st = (*f)->flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No space left on device (os error 28)");
}

TEST(AtomicFileOutput, CommitRenamesIntoPlaceAndCreatesParents) {
  TempDir dir;
  fs::path target = dir.path / "out" / "sub" / "sheet_0.json";
  {
    auto out = AtomicFileOutput::create(target.string(), 8);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    EXPECT_EQ(fs::path(out->temp_path()).parent_path(), target.parent_path());
    ASSERT_TRUE(out->stream().write_all("[1,2,3]").ok());
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(out->commit().ok());
  }
  EXPECT_EQ(read_file(target), "[1,2,3]");
  // Two directories and the target: the temporary name must be gone after the commit.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "sheet_0.json", "sub"}));
}

TEST(AtomicFileOutput, AbandonedOrFailedWriteLeavesNoFileAndKeepsOldOne) {
  TempDir dir;
  fs::path target = dir.path / "sheet_1.csv";
  { std::ofstream(target) << "old"; }
  {
    // The text is longer than the 4-byte buffer, so the temporary file is already in use when the
    // scope ends.
    auto out = AtomicFileOutput::create(target.string(), 4);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->stream().write_all("new contents, half written").ok());
    // Goes out of scope without commit, as after a writer's error.
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"sheet_1.csv"}));

  fs::path fresh = dir.path / "sheet_2.csv";
  {
    auto out = AtomicFileOutput::create(fresh.string());
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->stream().write_all("x").ok());
    out->abandon();
    // A commit after abandon has to report an error and must not create the target.
    EXPECT_FALSE(out->commit().ok());
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"sheet_1.csv"}));
}

TEST(AtomicFileOutput, MovedHelperOwnsTheTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path / "t.txt";
  auto made = AtomicFileOutput::create(target.string());
  ASSERT_TRUE(made.ok());
  // `made` outlives the commit below, so the moved-from helper must not hold on to the temporary
  // file.
  AtomicFileOutput moved = std::move(made).value();
  ASSERT_TRUE(moved.stream().write_all("ok").ok());
  ASSERT_TRUE(moved.commit().ok());
  EXPECT_EQ(read_file(target), "ok");
}

}  // namespace
}  // namespace gw
