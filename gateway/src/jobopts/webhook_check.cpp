// The webhook address check: scheme, host, and no loopback or private target unless allowed.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/url/parse.hpp>

#include "base/text/strings.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"

namespace gw::jobopts {

namespace {

struct Addr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 in the first 4 bytes
};

// Accepts address literals only and never resolves a name; nullopt means the text is not an IPv4
// or IPv6 address.
std::optional<Addr> parse_addr(std::string_view text) {
  std::string t(text);
  Addr a;
  if (inet_pton(AF_INET, t.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, t.c_str(), a.b.data()) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a.b.data(), mapped, 12) == 0) {
      Addr v4;
      v4.v4 = true;
      std::memcpy(v4.b.data(), a.b.data() + 12, 4);
      return v4;
    }
    return a;
  }
  return std::nullopt;
}

bool in_v4(const Addr& a, uint8_t b0, uint8_t b1, int bits) {
  uint32_t ip = (uint32_t(a.b[0]) << 24) | (uint32_t(a.b[1]) << 16) | (uint32_t(a.b[2]) << 8) | a.b[3];
  uint32_t net = (uint32_t(b0) << 24) | (uint32_t(b1) << 16);
  // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

bool is_loopback(const Addr& a) {
  if (a.v4) return a.b[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.b == one;
}

// Loopback counts as private here, so a caller that wants to permit loopback has to test
// is_loopback first.
bool is_private(const Addr& a) {
  if (is_loopback(a)) return true;
  if (a.v4) {
    if (in_v4(a, 169, 254, 16)) return true;                       // link-local unicast
    if (a.b[0] == 224 && a.b[1] == 0 && a.b[2] == 0) return true;  // link-local multicast
    return in_v4(a, 0, 0, 8) || in_v4(a, 10, 0, 8) || in_v4(a, 100, 64, 10) || in_v4(a, 127, 0, 8) ||
           in_v4(a, 169, 254, 16) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16);
  }
  // Only the top two bits of the second byte are fixed by a /10, so fe80 up to febf match.
  if (a.b[0] == 0xFE && (a.b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (a.b[0] == 0xFF && a.b[1] == 0x02) return true;           // ff02::/16
  return false;
}

std::string addr_text(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

// A host name is not looked up and gives false.
bool is_private_or_loopback_ip(std::string_view address) {
  auto a = parse_addr(address);
  return a && is_private(*a);
}

// Checks run from cheap to costly: scheme, host text, then name lookup. An address literal skips
// the lookup, and a failed lookup refuses the URL.
Status validate_webhook_url(std::string_view url, bool allow_local) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return make_error("invalid webhook URL: parse " + str::quoted(url) + ": " + parsed.error().message());
  const auto& u = *parsed;
  // Lower-casing lets "HTTPS" through; a relative reference parses too, but its empty scheme is
  // refused below.
  std::string scheme = str::lower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    return make_error("webhook URL scheme " + str::quoted(std::string(u.scheme())) + " is not allowed");
  }
  std::string host = u.host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return make_error("webhook URL has no host");
  if (!allow_local && (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
    return make_error("webhook URL resolves to localhost");
  }
  std::vector<Addr> addrs;
  if (auto lit = parse_addr(host)) {
    addrs.push_back(*lit);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return make_error("webhook URL host lookup failed: lookup " + host + ": " + gai_strerror(rc));
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (p->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      // Going through text and parse_addr gives resolved addresses the same IPv4-mapped handling
      // as literals.
      if (auto a = parse_addr(buf)) addrs.push_back(*a);
    }
    freeaddrinfo(res);
  }
  // One unacceptable address refuses the URL, even when the name also has public ones.
  for (const Addr& a : addrs) {
    if (!allow_local && is_private(a)) return make_error("webhook URL resolves to private/loopback IP " + addr_text(a));
    if (allow_local && !is_loopback(a) && is_private(a))
      return make_error("webhook URL resolves to private IP " + addr_text(a));
  }
  return {};
}

}  // namespace gw::jobopts
