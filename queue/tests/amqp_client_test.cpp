// The shared RabbitMQ client against a real broker, for what the system tests never meet: a job
// queue that an older version left on the broker with other properties.
#include <gtest/gtest.h>

#include "queue/amqp_client.h"
#include "queue/amqp_queues.h"
#include "testkit/brokers.h"

namespace gw::queue {
namespace {

using testkit::Broker;

TEST(AmqpClient, ExistingQueueWithOtherPropertiesIsAClearErrorAndTheConnectionGoesOn) {
  std::string err;
  Broker* broker = testkit::shared_broker(Broker::Kind::RabbitMQ, &err);
  ASSERT_NE(broker, nullptr) << err;
  auto endpoint = parse_amqp_url(broker->url());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  // A first quorum queue on a busy machine can take seconds to confirm its first message.
  auto conn = AmqpConnection::open(*endpoint, AmqpTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  AmqpConnection& c = **conn;

  // As an older version declared it: neither durable nor a quorum queue.
  ASSERT_TRUE(c.declare_queue(2, "old:in", std::nullopt).ok());
  Status st = c.declare_job_queue(2, "old:in");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::Invalid)) << st.error().message();
  const std::string& text = st.error().message();
  EXPECT_NE(text.find("queue 'old:in' already exists on the broker with other properties"), std::string::npos) << text;
  EXPECT_NE(text.find("rabbitmqctl delete_queue old:in"), std::string::npos) << text;

  // Only the channel was closed by the refusal: the same connection declares, publishes with a
  // confirmation and reads back on the next call.
  EXPECT_TRUE(c.alive());
  ASSERT_TRUE(c.declare_job_queue(2, "new:in").ok());
  Status sent = c.publish("new:in", R"({"id":"j1"})", persistent_json_properties());
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto len = c.queue_length(2, "new:in");
  ASSERT_TRUE(len.ok()) << len.error().message();
  EXPECT_EQ(*len, 1u);
  auto got = c.get(kConfirmChannel, "new:in", false);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->body, R"({"id":"j1"})");
  EXPECT_EQ((*got)->earlier_deliveries, 0u);

  // A delivery handed back is counted by the broker; closing the channel hands back an unacknowledged one.
  ASSERT_TRUE(c.reject(kConfirmChannel, (*got)->tag, true).ok());
  uint64_t serial = c.channel_serial(kConfirmChannel);
  auto again = c.get(kConfirmChannel, "new:in", false);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->earlier_deliveries, 1u);
  c.close_channel(kConfirmChannel);
  auto third = c.get(kConfirmChannel, "new:in", true);
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_NE(c.channel_serial(kConfirmChannel), serial);
  EXPECT_EQ((*third)->earlier_deliveries, 2u);

  auto missing = c.queue_length(2, "no-such-queue");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound)) << missing.error().message();
  EXPECT_TRUE(c.alive());
}

}  // namespace
}  // namespace gw::queue
