// Path confinement against a real directory tree with links in and out of the root.
#include "base/path/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace gw {
namespace {

namespace fs = std::filesystem;

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("confine-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/job");
    fs::create_directories(base_ / "outside");
    write(base_ / "root/job/in.txt", "inside");
    write(base_ / "outside/secret.txt", "outside");
    root_ = (base_ / "root").string();
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string content(int fd) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  fs::path base_;
  std::string root_;
};

TEST_F(ConfineTest, TableOfPaths) {
  fs::create_directory_symlink(base_ / "outside", base_ / "root/out_link");
  fs::create_directory_symlink("job", base_ / "root/in_link");
  fs::create_symlink(base_ / "root/loop_b", base_ / "root/loop_a");
  fs::create_symlink(base_ / "root/loop_a", base_ / "root/loop_b");
  // "in_link/.." is the parent of the link's target (the root), "out_link/.." that of the outside one.
  struct Case {
    std::string path;
    std::string resolved;  // empty: refused
  } cases[] = {
      {root_ + "/job/in.txt", root_ + "/job/in.txt"},
      {root_ + "/job/new/out/data", root_ + "/job/new/out/data"},  // need not exist yet
      {root_ + "/job/./x/../in.txt", root_ + "/job/in.txt"},
      {root_ + "/in_link/in.txt", root_ + "/job/in.txt"},  // a link that stays inside
      {root_ + "/in_link/../job", root_ + "/job"},
      {root_, root_},
      {root_ + "/job/../../outside/secret.txt", ""},  // ".." out
      {root_ + "/missing/../../outside", ""},
      {"/etc/passwd", ""},                       // absolute, elsewhere
      {root_ + "x/in.txt", ""},                  // a sibling sharing the root's name as a prefix
      {root_ + "/out_link/secret.txt", ""},      // a link out of the root
      {root_ + "/out_link/../root/job", root_ + "/job"},
      {root_ + "/loop_a", ""},                   // a link loop
      {root_ + "/loop_a/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = paths::confine_path(root_, c.path);
    if (c.resolved.empty()) {
      EXPECT_FALSE(r.ok()) << c.path << " -> " << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.resolved) << c.path;
    }
  }
  EXPECT_FALSE(paths::confine_path(root_, root_, paths::Confine::StrictlyBelow).ok());
  EXPECT_TRUE(paths::confine_path(root_, root_ + "/job", paths::Confine::StrictlyBelow).ok());
  // A root reached through a link is compared after resolving it.
  fs::create_directory_symlink(base_ / "root", base_ / "root_link");
  auto via = paths::confine_path((base_ / "root_link").string(), root_ + "/job/in.txt");
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(*via, root_ + "/job/in.txt");
}

TEST_F(ConfineTest, RelativePathsStartAtTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(base_ / "root");
  auto in = paths::confine_path(root_, "job/in.txt");
  auto out = paths::confine_path(root_, "../outside/secret.txt");
  fs::current_path(before);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(*in, root_ + "/job/in.txt");
  EXPECT_FALSE(out.ok());
}

TEST_F(ConfineTest, OpenRefusesALinkSwappedAfterTheCheck) {
  fs::create_directory_symlink(base_ / "root/job", base_ / "root/dir");
  const std::string path = root_ + "/dir/in.txt";
  ASSERT_TRUE(paths::confine_path(root_, path).ok());
  // The intermediate directory link now leads outside, where a file of the same name waits.
  write(base_ / "outside/in.txt", "outside");
  fs::remove(base_ / "root/dir");
  fs::create_directory_symlink(base_ / "outside", base_ / "root/dir");
  auto fd = paths::open_confined(root_, path, O_RDONLY);
  EXPECT_FALSE(fd.ok());
  // The final component is never followed either.
  fs::create_symlink(base_ / "outside/secret.txt", base_ / "root/job/last");
  EXPECT_FALSE(paths::open_confined(root_, root_ + "/job/last", O_RDONLY).ok());
  auto good = paths::open_confined(root_, root_ + "/job/in.txt", O_RDONLY);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(content(*good), "inside");
  ::close(*good);
}

TEST_F(ConfineTest, OpenNeverReadsOutsideWhileALinkFlips) {
  write(base_ / "outside/in.txt", "outside");
  fs::create_directory_symlink(base_ / "root/job", base_ / "root/dir");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path link = base_ / "root/dir", tmp = base_ / "root/dir.tmp";
    for (bool out = true; !stop.load(); out = !out) {
      std::error_code ec;
      fs::create_directory_symlink(out ? base_ / "outside" : base_ / "root/job", tmp, ec);
      fs::rename(tmp, link, ec);  // atomic replacement
    }
  });
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    auto fd = paths::open_confined(root_, root_ + "/dir/in.txt", O_RDONLY);
    if (!fd.ok()) continue;
    ++opened;
    EXPECT_EQ(content(*fd), "inside");
    ::close(*fd);
  }
  stop = true;
  flipper.join();
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace gw
