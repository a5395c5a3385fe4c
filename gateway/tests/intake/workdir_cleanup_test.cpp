// Work directories: the owner that removes one by its rule when the request ends, delayed removals
// that shutdown finishes at once, and the start-up sweep that finds what an earlier process left,
// finished archives included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../test_support.h"
#include "intake/work_dir.h"
#include "intake/workdir_cleanup.h"
#include "util/log.h"

namespace {

using namespace gw;
namespace fs = std::filesystem;

// A work directory as a finished conversion leaves it: input, output and the sent archive.
std::string finished_work_dir(const std::string& root, const std::string& rid) {
  std::string dir = root + "/" + rid;
  fs::create_directories(dir + "/out/data");
  std::ofstream(dir + "/input.csv") << "a,b\n1,2\n";
  std::ofstream(dir + "/out/data/sheet.json") << "[]";
  std::ofstream(dir + "/result.zip") << "PK";
  return dir;
}

TEST(WorkDirOwner, RemovedByItsRuleUnlessKeptOrMoved) {
  log::capture_for_tests(true);
  gwtest::TempDir tmp;
  using config::Value;
  using Removal = intake::WorkDir::Removal;
  struct Case {
    Removal removal;
    bool cleanup_enabled, keep, removed;
  };
  const std::vector<Case> cases = {
      {Removal::kAlways, true, false, true},       {Removal::kAlways, false, false, true},
      {Removal::kAfterError, true, false, true},   {Removal::kAfterError, false, false, false},
      {Removal::kAlways, true, true, false},       {Removal::kAfterError, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    gwtest::reset_config({{"app.temp_dir", Value(tmp.path())}, {"app.cleanup_enabled", Value(c.cleanup_enabled)}});
    const std::string rid = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    std::string dir;
    {
      auto made = intake::WorkDir::create(intake::IntakeSettings::from(config::settings()), rid, c.removal, "test");
      ASSERT_TRUE(made.ok()) << made.error().message();
      intake::WorkDir moved = std::move(*made);  // the moved-from owner removes nothing
      dir = moved.dir();
      EXPECT_TRUE(fs::is_directory(moved.data()));
      EXPECT_EQ(moved.data(), dir + "/out/data");
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0750));
      std::ofstream(moved.data() + "/sheet_0.json") << "[]";
      if (c.keep) moved.keep();
    }
    EXPECT_EQ(!fs::exists(dir), c.removed) << n;
  }
  log::capture_for_tests(false);
  gwtest::reset_config();
}

TEST(WorkDirRemoval, FinishRemovesWhatIsStillWaitingForItsDelay) {
  log::capture_for_tests(true);
  gwtest::TempDir tmp;
  intake::DelayedRemovals removals;
  std::string a = finished_work_dir(tmp.path(), "req-a");
  std::string b = finished_work_dir(tmp.path(), "req-b");
  removals.schedule("req-a", a, std::chrono::hours(1));
  removals.schedule("req-b", b, std::chrono::milliseconds(0));
  removals.drain();
  EXPECT_FALSE(fs::exists(b)) << "a removal whose time has come runs";
  EXPECT_TRUE(fs::exists(a)) << "one whose time has not come waits";
  EXPECT_EQ(removals.pending(), 1u);

  removals.finish();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(removals.pending(), 0u);
  // An answer whose sending ends after shutdown began is cleaned up on the spot.
  std::string c = finished_work_dir(tmp.path(), "req-c");
  removals.schedule("req-c", c, std::chrono::hours(1));
  EXPECT_FALSE(fs::exists(c));
  std::string logs = log::captured();
  log::capture_for_tests(false);
  EXPECT_NE(logs.find("[req-a] Cleaned up workspace: " + a), std::string::npos) << logs;
  EXPECT_NE(logs.find("[req-c] Cleaned up workspace: " + c), std::string::npos) << logs;
}

// A process that ended before the delay passed (killed, or forced out) leaves a finished work
// directory: the next start removes it.
TEST(WorkDirRemoval, StartupSweepTakesFinishedWorkDirectories) {
  log::capture_for_tests(true);
  gwtest::TempDir tmp;
  std::string done = finished_work_dir(tmp.path(), "0b6f4c2e-6a57-4b8e-9d3a-3c1f2a9e7b10");
  auto removed = intake::remove_startup_leftovers(tmp.path());
  log::capture_for_tests(false);
  EXPECT_EQ(removed.work_dirs, 1);
  EXPECT_FALSE(fs::exists(done));
}

}  // namespace

namespace {

// The start-up sweep keeps the directories an asynchronous job still owns and takes one that a
// killed process left holding nothing but its archive.
TEST(WorkDirRemoval, StartupSweepKeepsLiveJobsAndTakesLoneArchives) {
  log::capture_for_tests(true);
  gwtest::TempDir tmp;
  const std::string live = finished_work_dir(tmp.path(), "1c2d3e4f-0000-4b8e-9d3a-3c1f2a9e7b10");
  const std::string done = finished_work_dir(tmp.path(), "2c2d3e4f-0000-4b8e-9d3a-3c1f2a9e7b10");
  const std::string lone = tmp.path() + "/3c2d3e4f-0000-4b8e-9d3a-3c1f2a9e7b10";
  fs::create_directories(lone);
  std::ofstream(lone + "/result.zip") << "PK";
  const std::string other = tmp.path() + "/4c2d3e4f-0000-4b8e-9d3a-3c1f2a9e7b10";
  fs::create_directories(other);
  std::ofstream(other + "/notes.txt") << "not ours";
  auto removed = intake::remove_startup_leftovers(tmp.path(), [&](const std::string& id) {
    return id == fs::path(live).filename().string();
  });
  log::capture_for_tests(false);
  EXPECT_EQ(removed.work_dirs, 2);
  EXPECT_TRUE(fs::exists(live)) << "its job still owns it";
  EXPECT_FALSE(fs::exists(done));
  EXPECT_FALSE(fs::exists(lone)) << "only an archive was left";
  EXPECT_TRUE(fs::exists(other)) << "a directory of another shape is not ours to remove";
}

}  // namespace
