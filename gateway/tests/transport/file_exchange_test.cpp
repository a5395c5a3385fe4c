#include "transport/file_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace gw::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class FileExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("gwfx-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "work" / "out" / "data");
    std::ofstream(root / "work" / "input.csv") << "a,b\n1,2\n";
    d.in_dir = (root / "in").string();
    d.out_dir = (root / "out").string();
    d.poll_interval = 50ms;
    d.timeout = 3s;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  FileDispatcher d;
};

TEST_F(FileExchange, HandsOverTheJobAndCollectsTheArchive) {
  std::thread remote([&] {
    // The remote side: wait for the job file, answer with an archive.
    for (int i = 0; i < 100 && !fs::exists(root / "in" / "job-1.json"); ++i) std::this_thread::sleep_for(20ms);
    std::ofstream(root / "out" / "job-1.zip") << "PK-archive";
  });
  Status st = d.dispatch("job-1", (root / "work" / "input.csv").string(), (root / "work" / "out" / "data").string(),
                         R"({"a":1})", 0);
  remote.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(root / "work" / "result.zip"), "PK-archive");
  EXPECT_EQ(slurp(root / "in" / "job-1.csv"), "a,b\n1,2\n");
  auto meta = nlohmann::ordered_json::parse(slurp(root / "in" / "job-1.json"));
  EXPECT_EQ(meta.begin().key(), "job_id");
  EXPECT_EQ(meta["input_path"], fs::canonical(root / "in").string() + "/job-1.csv");
  EXPECT_EQ(meta["config"], R"({"a":1})");
  struct stat sb {};
  ASSERT_EQ(::stat((root / "in" / "job-1.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(FileExchange, TimesOutAtTheNearerDeadlineAndLeavesLateResults) {
  std::ofstream(root / "work" / "noext") << "x";
  auto start = std::chrono::steady_clock::now();
  Status st = d.dispatch("job-2", (root / "work" / "noext").string(), (root / "work" / "out" / "data").string(), "{}",
                         0, std::chrono::steady_clock::now() + 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file exchange timeout or cancelled for job job-2");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(fs::exists(root / "in" / "job-2"));  // no extension: the bare id
  std::ofstream(root / "out" / "job-2.zip") << "late";
  EXPECT_FALSE(fs::exists(root / "work" / "result.zip"));
  EXPECT_TRUE(fs::exists(root / "out" / "job-2.zip"));
  EXPECT_EQ(exchange_extension("/a.b/c"), "");
  EXPECT_EQ(exchange_extension("c:\\a.b\\c"), "");
  EXPECT_EQ(exchange_extension("/w/input.xlsx"), ".xlsx");
}

TEST_F(FileExchange, PathsStayInsideTheDirectories) {
  const std::string in = (root / "work" / "input.csv").string(), data = (root / "work" / "out" / "data").string();
  for (const char* id : {"../escape", "a/b", "..", ""}) {
    Status st = d.dispatch(id, in, data, "{}", 0);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_NE(st.error().message().find("copy input to exchange"), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(root / "escape.csv"));
  // A link planted where the job file or the result is written is not followed.
  fs::create_directories(root / "in");
  fs::create_symlink(root / "victim", root / "in" / "job-3.json");
  Status st = d.dispatch("job-3", in, data, "{}", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("write metadata"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(root / "victim"));
  // A result that is a link to another file is refused, not copied.
  std::ofstream(root / "secret") << "secret";
  fs::create_directories(root / "out");
  fs::create_symlink(root / "secret", root / "out" / "job-4.zip");
  st = d.dispatch("job-4", in, data, "{}", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("copy result from exchange"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(root / "work" / "result.zip"));
}

}  // namespace
}  // namespace gw::transport
