// Client address from forwarding headers: default trust, configured ranges, refused entries.
#include <gtest/gtest.h>

#include "app/client_ip.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using namespace gw::app;

// Each element becomes a header line of its own, so a test can tell one header with a list from a
// repeated header.
std::string extract(const IPExtractor& x, const std::string& remote, std::vector<std::string> xff) {
  auto req = gwtest::make_request("GET", "/", remote);
  for (const auto& v : xff) req.headers.add("X-Forwarded-For", v);
  return x.extract(req);
}

TEST(ClientIP, DefaultTrustsOnlyLoopbackProxies) {
  gw::log::capture_for_tests(true);
  IPExtractor x = configure_ip_extractor("");
  gw::log::capture_for_tests(false);
  EXPECT_EQ(extract(x, "203.0.113.50:1234", {"127.0.0.1"}), "203.0.113.50") << "a public client cannot claim loopback";
  EXPECT_EQ(extract(x, "10.0.0.5:1234", {"127.0.0.1"}), "10.0.0.5") << "nor can one on the local network";
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"203.0.113.7"}), "203.0.113.7");
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"127.0.0.1, 203.0.113.7"}), "203.0.113.7") << "a spoofed first hop is skipped";
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"198.51.100.2", "203.0.113.7"}), "203.0.113.7");
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"not-an-ip"}), "127.0.0.1");
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"127.0.0.2, 127.0.0.3"}), "127.0.0.2") << "all trusted: the first";
  EXPECT_EQ(extract(x, "[::1]:80", {"[2001:db8::1]"}), "2001:db8::1");
  // Every hop trusted: the first, without the brackets a proxy may write around an IPv6 address.
  EXPECT_EQ(extract(x, "[::1]:80", {" [::1] "}), "::1");
  EXPECT_EQ(extract(x, "127.0.0.1:80", {"[::1], 127.0.0.1"}), "::1");
  EXPECT_EQ(extract(x, "127.0.0.1:9", {}), "127.0.0.1");
}

TEST(ClientIP, ConfiguredRangesReplaceTheDefault) {
  gw::log::capture_for_tests(true);
  // A range as wide as /16 is refused, and since nothing else is listed, the extractor ends in
  // direct mode and ignores the header.
  IPExtractor wide = configure_ip_extractor("10.0.0.0/16");
  std::string log_wide = gw::log::captured();
  IPExtractor relay = configure_ip_extractor(" 10.0.0.7 , garbage, ");
  std::string log_relay = gw::log::captured();
  gw::log::capture_for_tests(false);
  EXPECT_EQ(wide.mode(), IPExtractor::Mode::kDirect);
  EXPECT_NE(log_wide.find("\"10.0.0.0/16\" слишком широкий диапазон (/16)"), std::string::npos) << log_wide;
  EXPECT_NE(log_wide.find("ни одна запись не принята"), std::string::npos);
  EXPECT_EQ(extract(wide, "10.0.0.7:1", {"203.0.113.7"}), "10.0.0.7");

  EXPECT_EQ(relay.mode(), IPExtractor::Mode::kTrustedRanges);
  EXPECT_NE(log_relay.find("не разобрал \"garbage\""), std::string::npos);
  EXPECT_NE(log_relay.find("принимается только от 1 записей"), std::string::npos);
  EXPECT_EQ(extract(relay, "10.0.0.7:1", {"203.0.113.7"}), "203.0.113.7");
  EXPECT_EQ(extract(relay, "10.0.0.8:1", {"203.0.113.7"}), "10.0.0.8");
  EXPECT_EQ(extract(relay, "127.0.0.1:1", {"203.0.113.7"}), "127.0.0.1") << "loopback lost its default trust";

  auto v6 = parse_trusted_proxy("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->bits, 128);
  // An IPv4 address written in IPv6 form is stored as IPv4 with 32 bits, so it can match plain
  // IPv4 connections.
  auto mapped = parse_trusted_proxy("::ffff:10.0.0.7");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->v4);
  EXPECT_EQ(mapped->bits, 32);
  EXPECT_FALSE(parse_trusted_proxy("10.0.0.0/33"));
}

TEST(ClientIP, InternalSubnetUsesTheExtractedAddress) {
  gwtest::reset_config();
  auto req = gwtest::make_request("GET", "/health", "10.0.0.5:1");
  req.client_ip = "127.0.0.1";
  EXPECT_TRUE(is_request_from_internal_subnet(req));
  req.client_ip = "203.0.113.7";
  EXPECT_FALSE(is_request_from_internal_subnet(req));
  // Port and brackets are removed, a bare address is accepted, and text that is no address gives
  // an empty string.
  EXPECT_EQ(gw::http::connection_address("[::1]:80"), "::1");
  EXPECT_EQ(gw::http::connection_address("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(gw::http::connection_address("bogus"), "");
}

}  // namespace
