#include <gtest/gtest.h>

#include "queue/redis_client.h"
#include "queue/transport.h"

namespace gw::queue {
namespace {

TEST(QueueRouting, BySizeModeAndDemo) {
  QueueNames n;
  QueueMessage m;
  struct Case {
    int64_t mb;
    const char* queue;
  } cases[] = {{0, "excel:in:high"}, {3, "excel:in:high"}, {5, "excel:in:high"}, {10, "excel:in:medium"},
               {30, "excel:in:low"}, {35, "excel:in:low"},  {40, "excel:in"}};
  for (const auto& c : cases) EXPECT_EQ(queue_for_message(n, &m, c.mb), c.queue) << c.mb;
  m.demo = true;
  EXPECT_EQ(queue_for_message(n, &m, 3), "excel:in:demo");

  QueueNames flat;
  flat.priority_queues.clear();
  QueueMessage sync;
  sync.processing_mode = ProcessingMode::Sync;
  EXPECT_EQ(queue_for_message(flat, &sync, 3), "excel:in:sync");
  EXPECT_EQ(queue_for_message(flat, nullptr, 3), "excel:in");
  // A level missing from the priority list is skipped.
  QueueNames partial;
  partial.priority_queues = {"excel:in:low"};
  EXPECT_EQ(queue_for_message(partial, &sync, 3), "excel:in:low");
}

TEST(QueueRouting, SuffixedNames) {
  QueueNames n;
  n.queue_in = "jobs:in:blue";
  n.queue_sync = "jobs:in:sync:blue";
  n.priority_queues = {"other"};
  EXPECT_EQ(split_queue_suffix(n.queue_in, n.queue_sync), std::make_pair(std::string("jobs:in"), std::string(":blue")));
  EXPECT_EQ(queue_for_message(n, nullptr, 3), "jobs:in:high:blue");  // taken although not listed
  QueueMessage demo;
  demo.demo = true;
  EXPECT_EQ(queue_for_message(n, &demo, 3), "jobs:in:demo:blue");
  EXPECT_EQ(split_queue_suffix("excel:in", "excel:in:sync"), std::make_pair(std::string("excel:in"), std::string()));
}

TEST(RedisUrl, Parses) {
  auto a = parse_redis_url("redis://user:p%40ss:w@10.0.0.1:6380/3");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "10.0.0.1");
  EXPECT_EQ(a->port, 6380);
  EXPECT_EQ(a->user, "user");
  EXPECT_EQ(a->password, "p%40ss:w");
  EXPECT_EQ(a->db, 3);
  auto b = parse_redis_url("redis://localhost");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->port, 6379);
  auto bad = parse_redis_url("http://u:secret@h/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos);
  EXPECT_FALSE(parse_redis_url("redis://h:99999/0").ok());
  EXPECT_FALSE(parse_redis_url("redis://h:1/x").ok());
}

}  // namespace
}  // namespace gw::queue
