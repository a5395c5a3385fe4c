/*
 * Tests the JSON reading and writing of queue messages and worker heartbeats, plus the helpers
 * that pick queue names and mask passwords in URLs. Messages are read with parse_message and their
 * fields compared, or written with to_worker_json or to_gateway_json and read back, which holds
 * the reader and both writers to one format. The two written forms differ in what they leave out,
 * and the tests pin those differences. No broker is needed; the shared state touched is the
 * HOSTNAME environment variable.
 */
#include "queue/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gw::queue {
namespace {

// Tests the length first so that the fixed indexes stay in range, then the dashes, the version
// digit 4 and a lower-case variant digit; the other characters are not looked at.
bool is_uuid_v4(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[14] == '4' && s[18] == '-' && s[23] == '-' &&
         std::string("89ab").find(s[19]) != std::string::npos;
}

// An empty object is a complete message: absent members take defaults, with a fresh id and the
// current time. The blanks and newline around {} show that outer whitespace is accepted.
TEST(QueueMessage, EmptyObjectTakesDefaultsAndWritesCanonicalForm) {
  auto before = Timestamp::now();
  auto m = parse_message(" {} \n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(is_uuid_v4(m->id));
  EXPECT_EQ(m->processing_mode, ProcessingMode::Async);
  EXPECT_EQ(m->status, MessageStatus::New);
  EXPECT_EQ(m->priority, 5);
  EXPECT_EQ(m->timeout_secs, 300u);
  // Whole seconds are compared and `before` was read first, so the check also holds when both fall
  // in the same second.
  EXPECT_GE(m->created_at.secs, before.secs);
  auto again = parse_message("{}");
  EXPECT_NE(again->id, m->id);  // a missing id is a new one at every reading

  // ordered_json keeps the members as they were written; plain nlohmann::json would sort the keys
  // and hide a change of order.
  auto j = nlohmann::ordered_json::parse(to_worker_json(*m));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "input_path", "output_dir", "config", "reply_to", "correlation_id",
                                            "processing_mode", "status", "created_at", "priority", "timeout_secs",
                                            "queue_out"}));
  // Absent reply_to and queue_out are written as null, while result, error, processed_at and
  // queue_dlq have no key in the list above.
  EXPECT_TRUE(j["reply_to"].is_null());
  EXPECT_TRUE(j["queue_out"].is_null());
}

// make_sync supplies the priority 10 and timeout 60 expected below, in place of the 5 and 300 that
// parse_message gives an empty object.
TEST(QueueMessage, RoundTripKeepsEveryField) {
  QueueMessage m = QueueMessage::make_sync("/w/in.xlsx", "/w/out/data", R"({"read":{"format":"xlsx"}})", "r:1");
  m.status = MessageStatus::Completed;
  m.result = "{\"status\":\"success\",\"текст\":\"да\"}";
  m.error = "";
  m.processed_at = Timestamp{1714546800, 500000000};
  m.queue_out = "";
  m.queue_dlq = "dlq";
  // Both writers go through the same checks. error and queue_out are not compared here, since an
  // empty text survives in one form only.
  for (auto* write : {&to_worker_json, &to_gateway_json}) {
    auto back = parse_message(write(m));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->config, m.config);
    EXPECT_EQ(back->reply_to, m.reply_to);
    EXPECT_EQ(back->correlation_id, m.correlation_id);
    EXPECT_EQ(back->processing_mode, ProcessingMode::Sync);
    EXPECT_EQ(back->status, MessageStatus::Completed);
    EXPECT_EQ(back->result, m.result);
    EXPECT_EQ(back->created_at, m.created_at);
    EXPECT_EQ(back->processed_at, m.processed_at);
    EXPECT_EQ(back->priority, 10);
    EXPECT_EQ(back->timeout_secs, 60u);
    EXPECT_EQ(back->queue_dlq, m.queue_dlq);
  }
  // The worker form keeps an empty queue_out and error; the gateway form leaves them out.
  EXPECT_EQ(parse_message(to_worker_json(m))->queue_out, std::optional<std::string>(""));
  EXPECT_EQ(parse_message(to_gateway_json(m))->queue_out, std::nullopt);
  EXPECT_NE(m.correlation_id, m.id);
}

// A default-constructed message carries the year-one time, unlike one read from {}, which gets the
// current time. Status New and the absent reply_to leave no key in the gateway form.
TEST(QueueMessage, GatewayFormOmitsEmptyMembersAndMarksDemo) {
  QueueMessage m;
  m.id = "j1";
  m.processing_mode = ProcessingMode::Sync;
  m.timeout_secs = 65;
  m.demo = true;
  auto j = nlohmann::json::parse(to_gateway_json(m));
  EXPECT_EQ(j.size(), 9u) << j.dump();  // the eight members always written, and demo
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");  // never set
  EXPECT_EQ(j["demo"], true);
  EXPECT_FALSE(j.contains("status"));
  EXPECT_FALSE(j.contains("reply_to"));
  // A worker-side reading skips demo; this reader keeps it for routing.
  EXPECT_TRUE(parse_message(j.dump())->demo);
  // A demo that is repeated and not a boolean reads as false instead of failing the message,
  // unlike id and status, where a repeat is an error.
  EXPECT_FALSE(parse_message(R"({"demo":"yes","demo":1})")->demo);
}

// Offsets are shifted to UTC: 23:59:59 on 29 February at -00:30 is 30 minutes later in UTC, hence
// 00:29:59 on 1 March. Lower-case t and z are accepted.
TEST(QueueMessage, TimesAreNormalisedToUtc) {
  struct Case {
    const char* in;
    const char* worker;
    const char* gateway;
  } cases[] = {
      {"2024-05-01T10:00:00+03:00", "2024-05-01T07:00:00Z", "2024-05-01T07:00:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01t10:00:00.000123z", "2024-05-01T10:00:00.000123Z", "2024-05-01T10:00:00.000123Z"},
      {"2024-02-29T23:59:59.123456789-00:30", "2024-03-01T00:29:59.123456789Z", "2024-03-01T00:29:59.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(std::string(R"({"created_at":")") + c.in + "\"}");
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().message();
    // In these cases the two formats differ only in the fraction's trailing zeros: .5 becomes .500
    // in the first and stays .5 in the second.
    EXPECT_EQ(format_rfc3339(m->created_at), c.worker) << c.in;
    EXPECT_EQ(format_rfc3339_trimmed(m->created_at), c.gateway) << c.in;
  }
}

// Some numbers sit just past a limit: 256 for u8, 18446744073709551616 (2^64) for u64. 1e3 is
// refused although its value is whole, and 29 February is refused for 2023, which is not a leap
// year.
TEST(QueueMessage, StrictReadingRefusesBadInput) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"status":"new","status":"new"})", "duplicate field `status`"},
      {R"({"created_at":"2024-13-01T00:00:00Z"})", "an RFC 3339 formatted date and time string"},
      {R"({"created_at":"2023-02-29T00:00:00Z"})", "RFC 3339"},
      {R"({"created_at":"2024-05-01 10:00:00Z"})", "RFC 3339"},
      {R"({"created_at":"2024-05-01T10:00:00"})", "RFC 3339"},
      {R"({"created_at":"2024-05-01T24:00:00Z"})", "RFC 3339"},
      {R"({"created_at":"2024-05-01T10:00:00+24:00"})", "RFC 3339"},
      {R"({"created_at":null})", "RFC 3339"},
      {R"({"processed_at":"yesterday"})", "RFC 3339"},
      {R"({"processing_mode":""})", "async"},
      {R"({"processing_mode":null})", "enum ProcessingMode"},
      {R"({"status":"NEW"})", "unknown variant"},
      {R"({"status":3})", "enum MessageStatus"},
      {R"({"priority":256})", "u8"},
      {R"({"priority":-1})", "u8"},
      {R"({"priority":"5"})", "u8"},
      {R"({"timeout_secs":1.5})", "u64"},
      {R"({"timeout_secs":1e3})", "u64"},
      {R"({"timeout_secs":18446744073709551616})", "u64"},
      {R"({"id":null})", "a string"},
      {R"({"config":{"a":1}})", "a string"},
      {R"({} x)", "parse error"},
      {R"([])", "struct QueueMessage"},
      {"{\"id\":\"\xff\"}", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    // Only a part of each error is matched, so the words around it may change, but the quoted
    // field and type names may not.
    EXPECT_NE(m.error().message().find(c.error_part), std::string::npos) << c.text << " → " << m.error().message();
  }
  // Unknown keys are skipped whatever they hold, also twice; null optional texts read as absent.
  auto ok = parse_message(R"({"extra":1,"extra":[1,{"x":2}],"reply_to":null,"queue_dlq":null,"processed_at":null,
                              "timeout_secs":18446744073709551615,"priority":255})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(ok->reply_to);
  // The largest value that fits is kept exactly; it is one below the number refused above, as 255
  // is for priority.
  EXPECT_EQ(ok->timeout_secs, UINT64_MAX);
}

TEST(WorkerHeartbeat, ReadsStrictlyAndWritesBack) {
  auto hb = parse_heartbeat(R"({"transport":"redis","worker_id":"h-1","host":"h","version":"0.3.5","ts":1700000000,
                                "queues":["excel:in:sync"," excel:in "],"capacity":4})");
  ASSERT_TRUE(hb.ok()) << hb.error().message();
  EXPECT_EQ(hb->queues.size(), 2u);
  EXPECT_EQ(hb->capacity, 4u);
  auto back = parse_heartbeat(to_json(*hb));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->worker_id, "h-1");
  // The age is the given time minus ts: 1700000010.5 - 1700000000 = 10.5.
  EXPECT_DOUBLE_EQ(hb->age_seconds(1700000010.5), 10.5);

  // ts alone makes a valid record; {} in the list below is refused for want of it.
  auto minimal = parse_heartbeat(R"({"ts":5})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->queues.empty());
  EXPECT_EQ(minimal->capacity, 0u);

  // A key given twice is refused even when another stands between the two, as with transport. ts
  // must be a whole number, and a negative capacity or a queue name that is not text fails the
  // whole record.
  for (const char* bad : {R"({"ts":1,"ts":2})", R"({"transport":"a","ts":1,"transport":"b"})", R"({"ts":"1"})",
                          R"({"ts":1.5})", R"({})", R"({"ts":1,"capacity":-1})", R"({"ts":1,"queues":[1]})", "[]"}) {
    EXPECT_FALSE(parse_heartbeat(bad).ok()) << bad;
  }
}

// EXPECT rather than ASSERT lets the test run on to unsetenv after a failed check, so the altered
// HOSTNAME does not reach later tests in the process.
TEST(WorkerHeartbeat, HostComesFromEnvironmentUnchanged) {
  setenv("HOSTNAME", " box-7 ", 1);
  auto hb = WorkerHeartbeat::make("rabbitmq");
  EXPECT_EQ(hb.host, " box-7 ");
  // rfind from position 0 matches only at the start; what follows the dash is left open.
  EXPECT_EQ(hb.worker_id.rfind(" box-7 -", 0), 0u);
  EXPECT_EQ(hb.version, "0.3.5");
  EXPECT_EQ(hb.transport, "rabbitmq");
  unsetenv("HOSTNAME");
}

// queue_out wins over reply_to, which wins over the default passed in; the message is filled in
// step by step to show each case.
TEST(QueueHelpers, NamesAndMasking) {
  QueueMessage m;
  EXPECT_EQ(result_queue(m, "out"), "out");
  m.reply_to = "reply";
  EXPECT_EQ(result_queue(m, "out"), "reply");
  m.queue_out = "";
  EXPECT_EQ(result_queue(m, "out"), "");  // present though empty
  EXPECT_EQ(dlq_queue(m, "dlq"), "dlq");
  EXPECT_EQ(claim_key("42"), "processing:42");
  EXPECT_EQ(heartbeat_key("excel:in:sync"), "excel:in:sync:heartbeat");

  EXPECT_EQ(mask_url_password("amqp://u:secret@h:5672/vh"), "amqp://u:***@h:5672/vh");
  // The password runs to the last @ before the host, so p@ss is hidden whole. Without a password,
  // as in u@h, the text comes back unchanged.
  EXPECT_EQ(mask_url_password("amqp://u:p@ss@h/"), "amqp://u:***@h/");
  EXPECT_EQ(mask_url_password("redis://:pw@h:6379/0"), "redis://:***@h:6379/0");
  EXPECT_EQ(mask_url_password("amqp://u@h/"), "amqp://u@h/");
  EXPECT_EQ(mask_url_password("redis://h:6379"), "redis://h:6379");
  EXPECT_EQ(mask_url_password("not a url"), "not a url");
}

}  // namespace
}  // namespace gw::queue
