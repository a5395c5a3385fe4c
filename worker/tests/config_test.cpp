// service.toml reading (defaults, per-key defaults, the zip_result words, refusals with their
// messages, the search of the standard places) and the transport settings with their environment
// overrides.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "worker/config.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one scope. A null value means the variable must be
// absent. The destructor unsets each name instead of restoring an earlier value, so whatever the
// process had set beforehand is gone afterwards.
struct EnvGuard {
  explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      // Stores the pointer, not a copy, so each name must outlive the guard; the callers pass
      // string literals.
      names.push_back(k);
      if (v) setenv(k, v, 1);
      else unsetenv(k);
    }
  }
  ~EnvGuard() {
    for (auto* k : names) unsetenv(k);
  }
  std::vector<const char*> names;
};

// mkdtemp overwrites the six X characters inside t and returns a pointer into that same buffer,
// hence the writable t.data(). The returned std::string copies the path before t goes away.
std::string temp_dir() {
  std::string t = (fs::temp_directory_path() / "gw_worker_cfg_XXXXXX").string();
  return mkdtemp(t.data());
}

// A document without sections parses successfully. The lack of a transport is reported only when
// resolve_transport_config is asked for one, so parsing alone does not prove that the service can
// start.
TEST(ServiceConfig, EmptyDocumentGivesDefaultsAndNoTransport) {
  auto c = parse_service_config("");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE(c->redis);
  EXPECT_FALSE(c->transport);
  EXPECT_TRUE(c->health.enabled);
  EXPECT_EQ(c->health.host, "0.0.0.0");
  EXPECT_EQ(c->health.port, 8080);
  EXPECT_EQ(c->performance.channel_size, 100u);
  EXPECT_EQ(c->performance.max_retries, 3u);
  // Comparing with an engaged optional checks both that a limit is present and that it is 2.
  EXPECT_EQ(c->performance.max_concurrent_files, std::optional<size_t>(2));
  EXPECT_EQ(c->performance.processing_timeout, 300u);
  EXPECT_EQ(c->queues.blpop_timeout, 30u);
  EXPECT_EQ(c->queues.priority_queues,
            (std::vector<std::string>{"excel:in:sync", "excel:in:high", "excel:in:medium", "excel:in:low"}));
  EXPECT_EQ(c->storage.zip_result, ZipResultMode::Never);
  EXPECT_EQ(c->storage.staging_dir, "/tmp/excel-staging");
  auto t = resolve_transport_config(*c);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "нет секции [transport] (или legacy [redis]) в конфиге");
}

// Defaults are applied per key, not per section: [performance] is present here but does not name
// channel_size, which stays 100. Unknown keys and unknown sections are skipped without an error.
TEST(ServiceConfig, PresentSectionsKeepPerKeyDefaultsAndIgnoreUnknownKeys) {
  auto c = parse_service_config(R"(
[performance]
max_retries = 5
max_concurrent_files = 0
[queues]
queue_out = "jobs:out"
whatever = 1
priority_queues = ["a", "b"]
[something_else]
x = "y"
[redis]
host = "10.0.0.1"
port = 6380
db = 2
)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->performance.max_retries, 5u);
  EXPECT_EQ(c->performance.max_concurrent_files, std::optional<size_t>(0)) << "0 stays 0";
  EXPECT_EQ(c->performance.channel_size, 100u);
  EXPECT_EQ(c->performance.heartbeat_interval_secs, 10u);
  EXPECT_EQ(c->queues.queue_out, "jobs:out");
  EXPECT_EQ(c->queues.queue_dlq, "excel:dlq");
  // A configured list replaces the default queues; it is not appended to them.
  EXPECT_EQ(c->queues.priority_queues, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c->redis);
  EXPECT_EQ(c->redis->port, 6380);
  // Only host, port and db are written under [redis], so the timeout takes its default and the
  // password stays absent.
  EXPECT_EQ(c->redis->connection_timeout, 30u);
  EXPECT_FALSE(c->redis->password);
}

TEST(ServiceConfig, ZipResultWords) {
  // A missing mode marks a value that must be refused; error_part is consulted only for those
  // rows.
  struct Case {
    std::string value;
    std::optional<ZipResultMode> mode;
    std::string error_part;
  } cases[] = {
      {"\"  Yes \"", ZipResultMode::Always, ""},
      {"\"NFS\"", ZipResultMode::Auto, ""},
      {"\"off\"", ZipResultMode::Never, ""},
      {"true", ZipResultMode::Always, ""},
      {"false", ZipResultMode::Never, ""},
      {"\" Maybe \"", std::nullopt,
       "zip_result: неизвестное значение \"maybe\" (ожидается auto|always|never или true/false)"},
      {"1", std::nullopt, "data did not match any variant of untagged enum Raw"},
  };
  for (const auto& k : cases) {
    // The value is pasted in as raw TOML, so the quotes inside the table decide its type: "off"
    // arrives as a string, true as a boolean and 1 as an integer. Strings are trimmed and matched
    // without regard to case, so "  Yes " becomes yes and gives Always. The refusal of " Maybe "
    // therefore quotes the normalised maybe, while the integer fails earlier, on its type.
    auto c = parse_service_config("[storage]\nzip_result = " + k.value + "\n");
    if (k.mode) {
      ASSERT_TRUE(c.ok()) << k.value << ": " << c.error().message();
      EXPECT_EQ(c->storage.zip_result, *k.mode) << k.value;
    } else {
      ASSERT_FALSE(c.ok()) << k.value;
      // A substring search leaves the text around the expected part free to change.
      EXPECT_NE(c.error().message().find(k.error_part), std::string::npos) << c.error().message();
    }
  }
}

// Each row breaks one rule: a required key is missing, a number does not fit its type, a value has
// the wrong shape, or the TOML syntax is broken. The numeric rows sit outside the range: 70000 is
// above 65535, -1 is below zero, and 4294967296 is 2^32, one more than a u32 holds.
TEST(ServiceConfig, RefusedDocuments) {
  struct Case {
    std::string text, error_part;
  } cases[] = {
      {"[redis]\nhost = \"h\"\n", "missing field `port`"},
      {"[transport]\ntype = \"rabbitmq\"\n[transport.rabbitmq]\nx = 1\n", "missing field `url`"},
      {"[health]\nport = 70000\n", "u16"},
      {"[performance]\nchannel_size = -1\n", "usize"},
      {"[performance]\nmax_retries = 4294967296\n", "u32"},
      {"performance = 5\n", "struct PerformanceConfig"},
      {"[transport]\nredis = \"x\"\n", "struct RedisConfig"},
      {"[health]\nenabled = \"yes\"\n", "expected a boolean"},
      {"[queues\n", "line 1"},
  };
  for (const auto& k : cases) {
    auto c = parse_service_config(k.text);
    ASSERT_FALSE(c.ok()) << k.text;
    EXPECT_NE(c.error().message().find(k.error_part), std::string::npos) << k.text << " → " << c.error().message();
  }
}

// A path given by the caller is binding, so an unreadable or broken file is an error. The search
// without a path is lenient: it passes over a broken file and ends with defaults if nothing usable
// is found.
TEST(ServiceConfig, ExplicitPathAndStandardPlaces) {
  const std::string dir = temp_dir();
  auto missing = load_service_config(dir + "/nope.toml");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason after
  // the colon is left unchecked.
  EXPECT_EQ(missing.error().message().rfind("Не удалось прочитать " + dir + "/nope.toml: ", 0), 0u)
      << missing.error().message();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir + "/empty.toml") << "";
  auto empty = load_service_config(dir + "/empty.toml");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->queues.queue_in, "excel:in");
  std::ofstream(dir + "/broken.toml") << "[health\n";
  auto broken = load_service_config(dir + "/broken.toml");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("Ошибка парсинга TOML: ", 0), 0u) << broken.error().message();

  // Without a path: a broken ./service.toml is passed over for ./configs/service.toml.
  fs::create_directories(dir + "/configs");
  std::ofstream(dir + "/service.toml") << "[[[ not toml";
  std::ofstream(dir + "/configs/service.toml") << "[queues]\nqueue_in = \"from-configs\"\n";
  // The working directory belongs to the whole process. It is put back before the assertions
  // below, because a failing ASSERT returns at once and would leave later tests running inside the
  // temporary directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  auto found = load_service_config(std::nullopt);
  // Of the two files written for the search, only the broken one is left, so the second load must
  // succeed with defaults instead of reporting the parse error.
  fs::remove(dir + "/configs/service.toml");
  auto defaults = load_service_config(std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->queues.queue_in, "from-configs");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->queues.queue_in, "excel:in");
  fs::remove_all(dir);
}

// The document is parsed once, before any variable is set, and resolved under different
// environments: the overrides are read when the transport is resolved, not when the file is
// parsed.
TEST(TransportSettings, EnvironmentOverridesAndTypeChecks) {
  auto legacy = parse_service_config("[redis]\nhost = \"r\"\nport = 6379\n");
  ASSERT_TRUE(legacy.ok());
  {
    // Both values carry spaces to show that they are trimmed before use. The type from the
    // environment replaces the redis that the legacy section implies.
    EnvGuard env({{"TRANSPORT_TYPE", "  rabbitmq "}, {"RABBITMQ_URL", " amqp://u:p@h:5672/ "}});
    auto t = resolve_transport_config(*legacy);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->type, "rabbitmq");
    ASSERT_TRUE(t->rabbitmq);
    EXPECT_EQ(t->rabbitmq->url, "amqp://u:p@h:5672/");
    ASSERT_TRUE(t->redis) << "the Redis settings are carried along";
    // The description masks the password with ***, while the resolved url above keeps it.
    EXPECT_EQ(describe_transport(*t), "amqp://u:***@h:5672/");
  }
  {
    EnvGuard env({{"TRANSPORT_TYPE", "   "}, {"RABBITMQ_URL", nullptr}});
    auto t = resolve_transport_config(*legacy);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->type, "redis") << "a blank variable changes nothing";
  }
  {
    // The type is trimmed but its case is kept, so "Redis" is not "redis" and is refused. This
    // differs from the zip_result words, which ignore case.
    EnvGuard env({{"TRANSPORT_TYPE", "Redis"}, {"RABBITMQ_URL", nullptr}});
    auto b = build_transport(*legacy);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "транспорт 'Redis' пока не реализован; доступны: redis, rabbitmq");
  }
  // Stays in force to the end of the test. The inner guard further down unsets the same two names
  // when it ends, which is the state this one wants.
  EnvGuard clean({{"TRANSPORT_TYPE", nullptr}, {"RABBITMQ_URL", nullptr}});
  // [transport] wins over the older [redis] even without its own Redis section.
  auto both = parse_service_config("[redis]\nhost = \"r\"\nport = 1\n[transport]\ntype = \"redis\"\n");
  ASSERT_TRUE(both.ok());
  // The [redis] host and port are present but not borrowed, so type redis is left without settings
  // and the build fails.
  auto b = build_transport(*both);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "[transport] type=redis, но секция [transport.redis] (или legacy [redis]) не задана");
  auto rabbit = parse_service_config("[transport]\ntype = \"rabbitmq\"\n");
  ASSERT_TRUE(rabbit.ok());
  b = build_transport(*rabbit);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "[transport] type=rabbitmq, но секция [transport.rabbitmq] (или env RABBITMQ_URL) не задана");
  {
    EnvGuard env({{"RABBITMQ_URL", "amqp://a:b@h/"}, {"TRANSPORT_TYPE", nullptr}});
    auto file_url = parse_service_config("[transport]\ntype = \"rabbitmq\"\n[transport.rabbitmq]\nurl = \"amqp://file\"\n");
    auto t = resolve_transport_config(*file_url);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->rabbitmq->url, "amqp://a:b@h/");
  }
}

// The order of the input queues matters: the priority queues come first, in their configured
// order, and queue_in follows as the fallback.
TEST(TransportSettings, InputQueuesDescriptionAndRedisUrl) {
  QueueConfig q;
  EXPECT_EQ(input_queues(q), (std::vector<std::string>{"excel:in:sync", "excel:in:high", "excel:in:medium",
                                                       "excel:in:low", "excel:in"}));
  // Five entries give four: the blank one is dropped, " a " keeps its spaces and the repeated b
  // stays. As excel:in is already listed, the fallback is not added a second time.
  q.priority_queues = {" a ", "   ", "b", "b", "excel:in"};
  EXPECT_EQ(input_queues(q), (std::vector<std::string>{" a ", "b", "b", "excel:in"}));
  q.use_fallback_queue = false;
  q.priority_queues = {"x"};
  EXPECT_EQ(input_queues(q), (std::vector<std::string>{"x"}));

  // The type is not set here, yet the texts below are the Redis ones, so redis is the default
  // type.
  TransportConfig t;
  t.redis = RedisConfig{"cache", 6379, std::string("pw"), std::nullopt, 2, 30};
  // The db number 2 becomes the path, and the "pw" given above does not appear in the description.
  EXPECT_EQ(describe_transport(t), "redis://cache:6379/2");
  t.redis.reset();
  EXPECT_EQ(describe_transport(t), "<redis не задан>");
  t.type = "rabbitmq";
  EXPECT_EQ(describe_transport(t), "<url не задан>");
  t.type = "Redis";
  // A type that matches neither known name is shown in angle brackets, so describing a transport
  // works even where building it would be refused.
  EXPECT_EQ(describe_transport(t), "<Redis>");

  // Unlike describe_transport, redis_url writes the password in clear, so its result should not go
  // into logs.
  RedisConfig r{"h", 6379, std::nullopt, std::nullopt, 0, 30};
  EXPECT_EQ(redis_url(r), "redis://h:6379/0");
  r.username = "u";
  EXPECT_EQ(redis_url(r), "redis://h:6379/0") << "a user without a password is left out";
  r.password = "";
  EXPECT_EQ(redis_url(r), "redis://u:@h:6379/0");
  r.username = "";
  r.password = "p";
  EXPECT_EQ(redis_url(r), "redis://:p@h:6379/0");
}

// The kind selects the prefix and the message follows unchanged.
TEST(TransportSettings, DisplayTexts) {
  EXPECT_EQ((TransportError{TransportError::Kind::Other, "BLPOP failed"}.display()), "transport error: BLPOP failed");
  EXPECT_EQ((TransportError{TransportError::Kind::Unavailable, "x"}.display()), "transport unavailable: x");
}

}  // namespace
}  // namespace gw::worker
