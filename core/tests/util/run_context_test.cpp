// The run context: the budget's first failure names the limit and every later charge repeats it
// (other threads of the run stop with the same text), batches reach the budget, the context follows
// the run into the threads run_tasks starts, and code outside any run is not charged.
#include "util/run_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "util/task_run.h"

namespace gw {
namespace {

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunLimitExceeded& e) {
    return e.what();
  }
  return "<none>";
}

TEST(RunContext, FirstExcessNamesTheLimitAndLaterChargesRepeatIt) {
  RunLimits limits;
  limits.work_bytes = 3 << 20;
  limits.output_bytes = 1 << 20;
  RunContext ctx(limits);
  ctx.charge_work(3 << 20);  // exactly the budget is still within it
  EXPECT_FALSE(ctx.cancelled());
  const std::string first = thrown([&] { ctx.charge_work(1); });
  EXPECT_NE(first.find("work budget of 3 MiB"), std::string::npos) << first;
  EXPECT_NE(first.find("limits.work_budget_"), std::string::npos) << first;
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(thrown([&] { ctx.charge_work(0); }), first);
  EXPECT_EQ(thrown([&] { ctx.charge_output(1, "sheet_0.csv"); }), first);

  RunContext out(limits);
  out.charge_output(1 << 20, "sheet_0.csv");
  const std::string o = thrown([&] { out.charge_output(1, "sheet_1.json"); });
  EXPECT_NE(o.find("sheet_1.json"), std::string::npos) << o;
  EXPECT_NE(o.find("limits.max_output_mb"), std::string::npos) << o;

  RunContext huge(limits);
  EXPECT_NE(thrown([&] { huge.charge_work(UINT64_MAX); }), "<none>");  // no wrap-around
}

TEST(RunContext, FollowsTheRunIntoItsThreadsAndMetersInBatches) {
  RunLimits limits;
  limits.work_bytes = 64 << 20;
  auto ctx = std::make_shared<RunContext>(limits);
  EXPECT_EQ(current_run(), nullptr);
  charge_work(UINT64_MAX);  // outside a run: nothing to charge
  {
    RunScope scope(ctx);
    std::atomic<int> seen{0};
    run_tasks(8, 4, [&](size_t) {
      if (current_run() == ctx.get()) seen.fetch_add(1);
      WorkMeter meter;
      for (int i = 0; i < 1000; ++i) meter.add(1000);  // 1 MB, charged on the way and at the end
    });
    EXPECT_EQ(seen.load(), 8);
    EXPECT_EQ(ctx->work_used(), 8u * 1000 * 1000);
    // A task past the budget stops run_tasks with the limit's text.
    const std::string t = thrown([&] { run_tasks(4, 4, [&](size_t) { charge_work(32 << 20); }); });
    EXPECT_NE(t.find("work budget of 64 MiB"), std::string::npos) << t;
  }
  EXPECT_EQ(current_run(), nullptr);
}

}  // namespace
}  // namespace gw
