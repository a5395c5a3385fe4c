// The shared RabbitMQ client against a real broker, for what the system tests never meet: a job
// queue that an older version left on the broker with other properties, and a broker that refuses
// a publish.
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

// A queue that holds one message and refuses publishes beyond it (declared on a plain connection
// of the test's own, since the client declares only the system's queue shapes): the refused
// message is sent again and lands once the queue has drained; a queue that stays full is an
// Unavailable error after the pauses, and the connection goes on.
TEST(AmqpClient, RefusedPublishIsSentAgainThenReportedUnavailable) {
  std::string err;
  Broker* broker = testkit::shared_broker(Broker::Kind::RabbitMQ, &err);
  ASSERT_NE(broker, nullptr) << err;
  auto endpoint = parse_amqp_url(broker->url());
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();

  amqp_connection_state_t raw = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(raw);
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(amqp_socket_open(socket, endpoint->host.c_str(), endpoint->port), AMQP_STATUS_OK);
  ASSERT_EQ(amqp_login(raw, endpoint->vhost.empty() ? "/" : endpoint->vhost.c_str(), 0, 131072, 0,
                       AMQP_SASL_METHOD_PLAIN, endpoint->user.c_str(), endpoint->password.c_str())
                .reply_type,
            AMQP_RESPONSE_NORMAL);
  amqp_channel_open(raw, 1);
  ASSERT_EQ(amqp_get_rpc_reply(raw).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_table_entry_t args[2]{};
  args[0].key = amqp_cstring_bytes("x-max-length");
  args[0].value.kind = AMQP_FIELD_KIND_I64;
  args[0].value.value.i64 = 1;
  args[1].key = amqp_cstring_bytes("x-overflow");
  args[1].value.kind = AMQP_FIELD_KIND_UTF8;
  args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  amqp_queue_declare(raw, 1, amqp_cstring_bytes("full:in"), 0, 0, 0, 1, amqp_table_t{2, args});
  ASSERT_EQ(amqp_get_rpc_reply(raw).reply_type, AMQP_RESPONSE_NORMAL);

  auto conn = AmqpConnection::open(*endpoint, AmqpTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  AmqpConnection& c = **conn;
  ASSERT_TRUE(c.publish("full:in", "one", persistent_json_properties()).ok());

  // The queue is full: the second message is refused until the test takes the first away.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    amqp_basic_get(raw, 1, amqp_cstring_bytes("full:in"), 1);
    amqp_get_rpc_reply(raw);
    amqp_frame_t frame;
    for (int i = 0; i < 2; ++i) amqp_simple_wait_frame(raw, &frame);  // header and body of "one"
  });
  const auto started = std::chrono::steady_clock::now();
  Status second = c.publish("full:in", "two", persistent_json_properties());
  drain.join();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100))
      << "the first try was refused and the message sent again";

  // Nobody drains now: refused on every try, reported as a temporary unavailability.
  Status third = c.publish("full:in", "three", persistent_json_properties());
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().is(ErrorCode::Unavailable)) << third.error().message();
  EXPECT_NE(third.error().message().find("publish full:in: refused by the broker"), std::string::npos)
      << third.error().message();
  EXPECT_TRUE(c.alive());
  auto len = c.queue_length(2, "full:in");
  ASSERT_TRUE(len.ok()) << len.error().message();
  EXPECT_EQ(*len, 1u) << "only \"two\" is held";
  auto got = c.get(kConfirmChannel, "full:in", true);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->body, "two");

  amqp_channel_close(raw, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(raw, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(raw);
}

}  // namespace
}  // namespace gw::queue
