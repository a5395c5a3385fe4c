// Settings store: layer precedence, bindings, conversions, the file formats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "auth/users.h"
#include "config/config.h"
#include "config/keys.h"
#include "config/settings.h"
#include "mailer/mailer.h"
#include "test_support.h"

namespace {

using gw::config::Value;
using namespace gw::config;

// Each row reads one value in three ways. Unreadable text never fails, it gives false or zero. A
// string is true for "true" or "T" but not for "yes", and "true" read as a number is 0 although a
// real boolean true gives 1. Fractions are cut, not rounded: 2.9 becomes 2. A leading space makes
// " 5" unreadable as a number.
TEST(ConfigConversions, TypedReadsFollowTheConversionRules) {
  struct Case {
    Value v;
    bool b;
    int64_t i;
    double f;
  };
  const Case cases[] = {
      {Value(std::string("true")), true, 0, 0},   {Value(std::string("T")), true, 0, 0},
      {Value(std::string("yes")), false, 0, 0},   {Value(std::string("0")), false, 0, 0},
      {Value(std::string("5.7")), false, 5, 5.7}, {Value(std::string("-12")), false, -12, -12},
      {Value(std::string("abc")), false, 0, 0},   {Value(std::string(" 5")), false, 0, 0},
      {Value(int64_t{3}), true, 3, 3},            {Value(2.9), true, 2, 2.9},
      {Value(true), true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.v));
    EXPECT_EQ(to_bool(c.v), c.b);
    EXPECT_EQ(to_int(c.v), c.i);
    EXPECT_DOUBLE_EQ(to_float(c.v), c.f);
  }
  EXPECT_EQ(to_string(Value(int64_t{11878})), "11878");
  EXPECT_EQ(to_string(Value(false)), "false");
  EXPECT_EQ(to_duration(Value(std::string("3s"))), std::chrono::seconds(3));
  EXPECT_EQ(to_duration(Value(std::string("1h30m"))), std::chrono::minutes(90));
  EXPECT_EQ(to_duration(Value(std::string("500ms"))), std::chrono::milliseconds(500));
  // A number without a unit counts as nanoseconds, so a timeout of "5" is practically zero.
  // Unreadable text gives exactly zero.
  EXPECT_EQ(to_duration(Value(std::string("5"))), std::chrono::nanoseconds(5));
  EXPECT_EQ(to_duration(Value(std::string("soon"))), std::chrono::nanoseconds(0));
}

// Every reset_config call sets up the file values and the environment from scratch, so a step does
// not inherit the settings of the one before.
TEST(ConfigStore, EnvironmentBeatsFileBeatsDefault) {
  gwtest::reset_config();
  auto& c = cfg();
  EXPECT_EQ(c.get_string("server.port"), "11878");
  EXPECT_EQ(c.get_string("app.temp_dir"), "./temp");
  EXPECT_EQ(c.get_int("app.max_file_size_mb"), 5);
  EXPECT_DOUBLE_EQ(c.get_float("security.rate_limit_requests_per_second"), 10.0);
  // A key without a value reads as 0, the same as a configured zero; is_set is the way to tell
  // them apart.
  EXPECT_FALSE(c.is_set("app.free_max_file_size_mb"));
  EXPECT_EQ(c.get_int("app.free_max_file_size_mb"), 0);
  EXPECT_EQ(c.get_duration("smtp.timeout"), std::chrono::seconds(3));

  gwtest::reset_config({{"server.port", Value(int64_t{9000})}, {"app.temp_dir", Value(std::string("./t"))}},
                       {{"SERVER_PORT", "9100"}, {"APP_TEMP_DIR", "./env"}});
  EXPECT_EQ(cfg().get_string("server.port"), "9100");
  EXPECT_EQ(cfg().get_string("app.temp_dir"), "./t") << "app.temp_dir has no binding";

  gwtest::reset_config({{"server.port", Value(int64_t{9000})}}, {{"SERVER_PORT", ""}});
  EXPECT_EQ(cfg().get_string("server.port"), "9000") << "an empty variable counts as absent";
  // With neither a usable variable nor a file value, the built-in default comes through.
  gwtest::reset_config({}, {{"SERVER_PORT", ""}});
  EXPECT_EQ(cfg().get_string("SERVER.PORT"), "11878") << "keys are matched without case";

  // Two variables are bound to this key. DATABASE_URL is asked first, and DB_DSN decides when the
  // first is empty.
  gwtest::reset_config({}, {{"DATABASE_URL", ""}, {"DB_DSN", "b"}});
  EXPECT_EQ(cfg().get_string("app.db_dsn"), "b");
  gwtest::reset_config({}, {{"DATABASE_URL", "a"}, {"DB_DSN", "b"}});
  EXPECT_EQ(cfg().get_string("app.db_dsn"), "a");

  // A variable that is set but unreadable still beats the default: "lots" gives 0, not 5.
  // int_with_default is stricter and replaces a value that is not positive, so -3 gives 200.
  gwtest::reset_config({}, {{"APP_MAX_FILE_SIZE_MB", "lots"}, {"ANALYZE_MAX_ROWS", "-3"}});
  EXPECT_EQ(cfg().get_int("app.max_file_size_mb"), 0);
  EXPECT_EQ(cfg().int_with_default("app.analyze_max_rows", 200), 200);
  EXPECT_TRUE(cfg().bool_with_default("app.analyze_enabled", true));
  // An explicit false has to survive. The fallback true applies only when the key is not
  // configured, otherwise the feature could not be switched off.
  gwtest::reset_config({{"app.analyze_enabled", Value(false)}});
  EXPECT_FALSE(cfg().bool_with_default("app.analyze_enabled", true));
}

// The retention has no fixed default: it is 0 normally and 90 once logs are anonymised, whether
// that comes from the file or the environment. A configured value, here 7, wins over the derived
// one.
TEST(ConfigStore, DerivedAndOlderKeys) {
  gwtest::reset_config();
  EXPECT_EQ(cfg().get_int("app.retention_logs_days"), 0);
  gwtest::reset_config({{"app.anonymize_logs", Value(true)}});
  EXPECT_EQ(cfg().get_int("app.retention_logs_days"), 90);
  gwtest::reset_config({}, {{"APP_ANONYMIZE_LOGS", "true"}});
  EXPECT_EQ(cfg().get_int("app.retention_logs_days"), 90);
  gwtest::reset_config({{"app.anonymize_logs", Value(true)}, {"app.retention_logs_days", Value(int64_t{7})}});
  EXPECT_EQ(cfg().get_int("app.retention_logs_days"), 7);

  // auth.enabled has a built-in default, so the older api_keys.enabled never decides.
  gwtest::reset_config({{"api_keys.enabled", Value(true)}});
  EXPECT_FALSE(gw::config::settings().auth.enabled);
  gwtest::reset_config({}, {{"AUTH_ENABLED", "true"}});
  EXPECT_TRUE(gw::config::settings().auth.enabled);
  gwtest::reset_config();
  EXPECT_EQ(gw::config::settings().auth.internal_subnet, "127.0.0.1/8");
  // Here the older key does take effect, unlike api_keys.enabled: the loopback range is a fallback
  // used when no subnet is configured.
  gwtest::reset_config({{"api_keys.internal_subnet", Value(std::string("10.1.0.0/24"))}});
  EXPECT_EQ(gw::config::settings().auth.internal_subnet, "10.1.0.0/24");
}

// The typed settings carry what the store gives for each key: built-in defaults and fall-backs
// when nothing is configured, the file's values, and the bound environment variables over both.
TEST(ConfigSettings, MembersFollowTheirKeys) {
  gwtest::reset_config();
  // The reference is used only up to the next reset; the second half of the test fetches the
  // settings again.
  const Settings& d = settings();
  EXPECT_EQ(d.server.port, "11878");
  EXPECT_EQ(d.limits.max_file_size_mb, 5);
  EXPECT_EQ(d.limits.temp_dir, "./temp");
  EXPECT_TRUE(d.work_dirs.cleanup_enabled);
  EXPECT_EQ(d.work_dirs.cleanup_delay_ms, 1000);
  EXPECT_EQ(d.conversions.queue_wait_seconds, 3);
  EXPECT_EQ(d.endpoints.analyze_max_parallel, 2) << "2 when not configured above 0";
  EXPECT_TRUE(d.endpoints.analyze_enabled);
  EXPECT_EQ(d.auth.internal_subnet, "127.0.0.1/8");
  EXPECT_DOUBLE_EQ(d.security.rate_limit_requests_per_second, 10.0);

  // The members are not grouped the way the keys are: webhook.allow_local arrives under security,
  // and app.anonymize_logs under request_log. The configured zero for analyze_max_parallel is
  // there to show that it is replaced by 2.
  gwtest::reset_config({{"app.cleanup_enabled", Value(false)},
                        {"app.cleanup_delay_ms", Value(int64_t{250})},
                        {"app.max_zip_entries", Value(int64_t{7})},
                        {"app.analyze_max_parallel", Value(int64_t{0})},
                        {"webhook.allow_local", Value(true)},
                        {"app.anonymize_logs", Value(true)}},
                       {{"APP_MAX_FILE_SIZE_MB", "40"},
                        {"DATABASE_URL", "postgres://db/x"},
                        {"SECURITY_TRUSTED_PROXIES", "10.0.0.7"},
                        {"CONVERTER_INTERNAL_API_KEY", "k"}});
  const Settings& s = settings();
  EXPECT_FALSE(s.work_dirs.cleanup_enabled);
  EXPECT_EQ(s.work_dirs.cleanup_delay_ms, 250);
  EXPECT_EQ(s.limits.max_zip_entries, 7);
  EXPECT_EQ(s.endpoints.analyze_max_parallel, 2);
  EXPECT_TRUE(s.security.webhook_allow_local);
  EXPECT_TRUE(s.request_log.anonymize_logs);
  // The variable's text "40" has become a number and replaced the default of 5.
  EXPECT_EQ(s.limits.max_file_size_mb, 40);
  EXPECT_EQ(s.database.dsn, "postgres://db/x");
  EXPECT_EQ(s.security.trusted_proxies, "10.0.0.7");
  EXPECT_EQ(s.conversions.internal_api_key, "k");
}

// The job transport's members: unset keys leave the transport off and the queue library's names
// in force; the file and the bound variables reach the right members.
TEST(ConfigSettings, TransportMembersFollowTheirKeys) {
  gwtest::reset_config();
  const Settings& d = settings();
  EXPECT_EQ(d.transport.type, "");
  EXPECT_EQ(d.transport.redis_url, "");
  EXPECT_EQ(d.transport.queue_sync, "excel:in:sync");
  EXPECT_EQ(d.transport.reply_prefix, "excel:resp:");
  // The list is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(d.transport.priority_queues.has_value());
  EXPECT_EQ(*d.transport.priority_queues, "excel:in:sync,excel:in:high,excel:in:medium,excel:in:low");
  EXPECT_EQ(d.transport.sync_timeout_sec, 65);
  EXPECT_TRUE(d.transport.overload_check_enabled);
  EXPECT_EQ(d.transport.overload_slots, 4);
  EXPECT_EQ(d.transport.overload_eta_seconds, 60);
  EXPECT_FALSE(d.transport.demo_via_queue);
  EXPECT_TRUE(d.transport.worker_watch_enabled);
  EXPECT_EQ(d.transport.worker_watch_grace_sec, 90);
  EXPECT_EQ(d.converter.timeout_sec, 65);
  EXPECT_EQ(d.exchange.mode, "redis");
  EXPECT_EQ(d.exchange.in_dir, "./file_data/exchange/in");
  EXPECT_EQ(d.exchange.poll_interval_ms, 500);
  EXPECT_EQ(d.exchange.timeout_sec, 300);

  // The first key has three levels and must reach threshold_high_mb. The rest mixes file values
  // with variables, whose text has to be converted: "9" to a number and "true" to a boolean.
  gwtest::reset_config({{"redis.priority_thresholds_mb.high", Value(int64_t{50})},
                        {"redis.queue_out", Value(std::string("jobs:out"))},
                        {"app.worker_watch_interval_sec", Value(int64_t{3})}},
                       {{"TRANSPORT_TYPE", "rabbitmq"},
                        {"RABBITMQ_URL", "amqp://mq:5672/"},
                        {"REDIS_URL", "redis://cache:6379/0"},
                        {"REDIS_OVERLOAD_SLOTS", "9"},
                        {"APP_DEMO_VIA_QUEUE", "true"},
                        {"CONVERTER_URL", "http://conv:9000"},
                        {"EXCHANGE_MODE", "file"},
                        {"EXCHANGE_OUT_DIR", "/x/out"}});
  const Settings& s = settings();
  EXPECT_EQ(s.transport.type, "rabbitmq");
  EXPECT_EQ(s.transport.rabbitmq_url, "amqp://mq:5672/");
  EXPECT_EQ(s.transport.redis_url, "redis://cache:6379/0");
  EXPECT_EQ(s.transport.queue_out, "jobs:out");
  EXPECT_EQ(s.transport.threshold_high_mb, 50);
  EXPECT_EQ(s.transport.overload_slots, 9);
  EXPECT_TRUE(s.transport.demo_via_queue);
  EXPECT_EQ(s.transport.worker_watch_interval_sec, 3);
  EXPECT_EQ(s.converter.url, "http://conv:9000");
  EXPECT_EQ(s.exchange.mode, "file");
  EXPECT_EQ(s.exchange.out_dir, "/x/out");
}

// The steps build on each other: the files left in the folder from one step are what the next
// lookup has to rank or refuse, so their order matters.
TEST(ConfigFile, FormatsAndLookupOrder) {
  gwtest::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // load_file runs.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() + "/" + name) << text;
  };
  Store s;
  bool found = true;
  // A folder without a config file is not an error: the load succeeds and sets found to false.
  ASSERT_TRUE(load_file(s, dir.path(), &found).ok());
  EXPECT_FALSE(found);

  // Section and key names are lowercased on loading, so SERVER / Port is read as server.port. A
  // list becomes one string joined by commas, the form a list has in an environment variable.
  write("config.yaml", "SERVER:\n  Port: 8081\napp:\n  debug: true\n  version: '5'\nsecurity:\n  trusted_proxies: [10.0.0.1, 10.0.0.2]\n");
  ASSERT_TRUE(load_file(s, dir.path(), &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(s.get_string("server.port"), "8081");
  EXPECT_TRUE(s.get_bool("app.debug"));
  EXPECT_EQ(s.get_string("app.version"), "5");
  EXPECT_EQ(s.get_string("security.trusted_proxies"), "10.0.0.1,10.0.0.2");

  // config.yaml is still in the folder, so the path and the port show that JSON is looked up
  // before YAML.
  write("config.json", R"({"server": {"port": 7000}})");
  std::string path;
  ASSERT_TRUE(load_file(s, dir.path(), &found, &path).ok());
  EXPECT_EQ(path, dir.path() + "/config.json");
  EXPECT_EQ(s.get_int("server.port"), 7000);

  // A broken file stops the load, even though a valid config.yaml lies beside it; the lookup does
  // not move on to the next format.
  write("config.json", "{broken");
  EXPECT_FALSE(load_file(s, dir.path(), &found).ok());
  // Both files have to go, or one of them would be found ahead of the TOML file written next.
  std::filesystem::remove(dir.path() + "/config.json");
  std::filesystem::remove(dir.path() + "/config.yaml");

  write("config.toml", "[server]\nport = \"7100\"\n");
  ASSERT_TRUE(load_file(s, dir.path(), &found).ok());
  EXPECT_EQ(s.get_string("server.port"), "7100");
  std::filesystem::remove(dir.path() + "/config.toml");

  // Names in an env file are lowercased but not split into sections: the key becomes server_port,
  // not server.port.
  write("config.env", "# comment\nSERVER_PORT=7200\n");
  ASSERT_TRUE(load_file(s, dir.path(), &found).ok());
  EXPECT_EQ(s.get_string("server_port"), "7200");
  std::filesystem::remove(dir.path() + "/config.env");

  // A config file in an unsupported format is reported as an error and not treated as absent.
  write("config.ini", "[server]\nport=1\n");
  gw::Status st = load_file(s, dir.path(), &found);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Unsupported Config Type"), std::string::npos);
}

// The mail settings record takes the smtp.* keys as they stand: defaults, then a file's values.
TEST(MailSettings, ReadFromTheSmtpKeys) {
  // new_service reads the settings when it is called, so it is called again after each reset.
  gwtest::reset_config({});
  gw::mailer::Service d = gw::mailer::new_service();
  EXPECT_EQ(d.host, "");
  EXPECT_EQ(d.port, 465);
  EXPECT_EQ(d.timeout, std::chrono::seconds(3));
  EXPECT_FALSE(d.insecure_skip_verify);
  // The timeout of 1500 ms would show a loss if it were rounded to whole seconds.
  gwtest::reset_config({{"smtp.host", Value(std::string("mail.example"))},
                        {"smtp.port", Value(int64_t{587})},
                        {"smtp.username", Value(std::string("robot"))},
                        {"smtp.password", Value(std::string("pw"))},
                        {"smtp.from", Value(std::string("noreply@example.org"))},
                        {"smtp.insecure_skip_verify", Value(true)},
                        {"smtp.timeout", Value(std::string("1500ms"))}});
  gw::mailer::Service s = gw::mailer::new_service();
  EXPECT_EQ(s.host, "mail.example");
  EXPECT_EQ(s.port, 587);
  EXPECT_EQ(s.username, "robot");
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.from, "noreply@example.org");
  EXPECT_TRUE(s.insecure_skip_verify);
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(1500));
  // The settings are shared by the whole test program, so the mail values are cleared for the
  // tests that follow.
  gwtest::reset_config({});
}

// The documentation page's key tables are generated from the settings table: the page must hold
// exactly what keys_markdown() gives between its two markers. GW_UPDATE_CONFIG_PAGE=1 rewrites them.
TEST(ConfigKeys, DocumentationPageIsTheSettingsTable) {
  const std::string page = std::string(GW_SOURCE_DIR) + "/web/docs-src/gateway/configuration.md";
  // Binary mode keeps line ends as they are, since the comparison is byte for byte.
  std::ifstream in(page, std::ios::binary);
  ASSERT_TRUE(in) << page;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string begin = "<!-- keys:begin (generated from gateway/src/config/defaults.cpp) -->\n";
  const std::string end = "<!-- keys:end -->";
  size_t b = text.find(begin), e = text.find(end);
  ASSERT_NE(b, std::string::npos) << "marker missing in " << page;
  ASSERT_NE(e, std::string::npos) << "marker missing in " << page;
  // Markers in the wrong order would make the unsigned length e - b - begin.size() wrap round to a
  // huge number.
  ASSERT_LT(b, e);
  // The extra line break belongs to the block, because the end marker stands on a line of its own.
  std::string generated = keys_markdown() + "\n";
  std::string on_page = text.substr(b + begin.size(), e - b - begin.size());
  // The page is written only when it differs and the variable is set; its value does not matter,
  // so even "0" turns the update on. Text outside the markers is kept, and on_page is brought up
  // to date so that the updating run passes.
  if (on_page != generated && std::getenv("GW_UPDATE_CONFIG_PAGE")) {
    text.replace(b + begin.size(), e - b - begin.size(), generated);
    std::ofstream(page, std::ios::binary | std::ios::trunc) << text;
    on_page = generated;
  }
  EXPECT_EQ(on_page, generated) << "run gw_gateway_tests with GW_UPDATE_CONFIG_PAGE=1 to regenerate " << page;
}

// Every key the gateway reads is in the table (so on the page), and every key of the table is read.
TEST(ConfigKeys, TableHoldsEveryKeyTheGatewayReads) {
  std::set<std::string> table;
  for (const auto& g : key_table()) {
    // insert reports false for a key that is already in the set, which catches a key listed in two
    // groups or twice in one.
    for (const auto& k : g.keys) EXPECT_TRUE(table.insert(k.key).second) << "twice in the table: " << k.key;
  }
  // A read is one of these function names followed directly by a quoted key with at least one dot;
  // the key is the captured group. A key passed in a variable is not seen. The raw string needs
  // its own delimiter because the pattern itself contains a closing bracket followed by a quote.
  const std::regex read(
      R"re((?:get_string|get_int|get_bool|get_float|get_duration|is_set|configured|bool_with_default|int_with_default|queue_name)\("([a-z0-9_]+(?:\.[a-z0-9_]+)+)")re");
  std::set<std::string> read_keys;
  std::string all_sources;
  for (const auto& f : std::filesystem::recursive_directory_iterator(std::string(GW_SOURCE_DIR) + "/gateway/src")) {
    const std::string ext = f.path().extension().string();
    // defaults.cpp is skipped because it holds the table: its own literals would make every key
    // look as if it were read.
    if (!f.is_regular_file() || (ext != ".cpp" && ext != ".h") || f.path().filename() == "defaults.cpp") continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(src.begin(), src.end(), read), stop; it != stop; ++it) read_keys.insert((*it)[1]);
    all_sources += src;
  }
  // If the source folder were wrong or the functions renamed, the loop below would check few keys
  // or none and still pass; the lower bound prevents that.
  EXPECT_GT(read_keys.size(), 80u) << "the scan found too few reads to be looking at the right files";
  for (const auto& k : read_keys) EXPECT_TRUE(table.count(k)) << "read but not in the settings table: " << k;
  // This direction is looser: the quoted key may stand anywhere in the sources, so a key held in a
  // constant or a list counts too. The quotes keep a key from being found as part of a longer one.
  for (const auto& k : table) {
    EXPECT_NE(all_sources.find("\"" + k + "\""), std::string::npos) << "in the table but never read: " << k;
  }
}

}  // namespace
