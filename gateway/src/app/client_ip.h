// The client address of a request: taken from X-Forwarded-For only through trusted proxies
// (loopback by default; exactly the configured ranges when security.trusted_proxies is set), else
// the connection's address. Also the small request
// predicates the middleware and guards use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/types.h"

namespace gw::app {

struct IPNet {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};
  int bits = 0;
  bool contains(const std::string& ip) const;
};

// Parses an address; IPv4-mapped IPv6 addresses become IPv4. The canonical text in *canon.
bool parse_ip(std::string_view text, IPNet* as_host, std::string* canon = nullptr);
std::optional<IPNet> parse_cidr(std::string_view text);
// An address (as /32 or /128) or CIDR range; nullopt when neither parses.
std::optional<IPNet> parse_trusted_proxy(std::string_view text);

class IPExtractor {
 public:
  enum class Mode { kDefaultTrust, kTrustedRanges, kDirect };
  IPExtractor() = default;
  IPExtractor(Mode m, std::vector<IPNet> ranges) : mode_(m), ranges_(std::move(ranges)) {}
  std::string extract(const http::Request& req) const;
  Mode mode() const { return mode_; }

 private:
  bool trusted(const IPNet& host) const;
  Mode mode_ = Mode::kDefaultTrust;
  std::vector<IPNet> ranges_;
};

// Chooses the extractor from security.trusted_proxies and logs the choice.
IPExtractor configure_ip_extractor(const std::string& setting);

bool is_request_from_internal_subnet(const http::Request& req);
bool has_api_token(const http::Request& req);
bool has_session_cookie(const http::Request& req);

// Route guard for internal callers (connection address inside internal_subnet, and the internal
// key when security.internal_api_key_required is on; compared in constant time).
http::Handler internal_only(http::Handler next);

}  // namespace gw::app
