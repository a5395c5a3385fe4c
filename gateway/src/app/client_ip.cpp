// Address parsing, range checks and the X-Forwarded-For walk.
#include "app/client_ip.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "auth/users.h"
#include "base/text/strings.h"
#include "config/settings.h"
#include "util/crypto.h"
#include "util/log.h"

namespace gw::app {

namespace ip = boost::asio::ip;

// Works out which address a request comes from and whether that address may do certain things.
// Text is parsed into IPNet, where an IPv4-mapped IPv6 address becomes plain IPv4, so both
// spellings match the same ranges. configure_ip_extractor turns the proxy setting into a mode and
// a range list, and IPExtractor::extract uses them to walk the forwarding header back from the
// connection. The predicates and the internal_only guard apply the same range matching or look at
// headers and cookies.
bool parse_ip(std::string_view text, IPNet* out, std::string* canon) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  IPNet n;
  if (a.is_v4()) {
    n.v4 = true;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
    n.bits = 32;
  } else {
    n.v4 = false;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
    n.bits = 128;
  }
  if (out) *out = n;
  if (canon) *canon = a.to_string();
  return true;
}

namespace {
bool prefix_match(const IPNet& net, const IPNet& host) {
  if (net.v4 != host.v4) return false;
  int full = net.bits / 8, rem = net.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (net.bytes[static_cast<size_t>(i)] != host.bytes[static_cast<size_t>(i)]) return false;
  }
  if (rem) {
    auto mask = static_cast<uint8_t>(0xFF << (8 - rem));
    if ((net.bytes[static_cast<size_t>(full)] & mask) != (host.bytes[static_cast<size_t>(full)] & mask)) return false;
  }
  return true;
}

// Without configured proxies only loopback is trusted: trusting every private network would let
// any client on the local network claim 127.0.0.1 (and with it the internal answers) by a header.
const std::vector<IPNet>& default_trust() {
  static const std::vector<IPNet> nets = {*parse_cidr("127.0.0.0/8"), *parse_cidr("::1/128")};
  return nets;
}
}  // namespace

bool IPNet::contains(const std::string& text) const {
  IPNet host;
  // Text that is no address counts as outside the range.
  if (!parse_ip(text, &host)) return false;
  return prefix_match(*this, host);
}

std::optional<IPNet> parse_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  IPNet n;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keeps b within 999, so the sum below cannot overflow before the range
  // check.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int b = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    b = b * 10 + (c - '0');
  }
  if (a.is_v4()) {
    if (b > 32) return std::nullopt;
    auto bytes = a.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), n.bytes.begin());
    n.v4 = true;
  } else {
    if (b > 128) return std::nullopt;
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped() && b >= 96) {
      auto bytes = ip::make_address_v4(ip::v4_mapped, v6).to_bytes();
      std::copy(bytes.begin(), bytes.end(), n.bytes.begin());
      n.v4 = true;
      b -= 96;
    } else {
      auto bytes = v6.to_bytes();
      std::copy(bytes.begin(), bytes.end(), n.bytes.begin());
      n.v4 = false;
    }
  }
  n.bits = b;
  return n;
}

std::optional<IPNet> parse_trusted_proxy(std::string_view text) {
  std::string_view t = str::trim(text);
  if (t.empty()) return std::nullopt;
  if (t.find('/') == std::string_view::npos) {
    IPNet n;
    // parse_ip sets the full 32 or 128 bits, so a bare address matches itself alone.
    if (!parse_ip(t, &n)) return std::nullopt;
    return n;
  }
  return parse_cidr(t);
}

bool IPExtractor::trusted(const IPNet& host) const {
  const auto& nets = mode_ == Mode::kDefaultTrust ? default_trust() : ranges_;
  for (const auto& n : nets) {
    if (prefix_match(n, host)) return true;
  }
  return false;
}

std::string IPExtractor::extract(const http::Request& req) const {
  std::string direct = http::connection_address(req.remote_addr);
  if (mode_ == Mode::kDirect) return direct;
  std::vector<std::string> values = req.headers.values("X-Forwarded-For");
  if (values.empty()) return direct;
  // Repeated headers are joined in order and the connection's address goes last, as the nearest
  // hop.
  std::vector<std::string> elems = str::split(str::join(values, ","), ',');
  elems.push_back(direct);
  std::string first;
  for (size_t i = elems.size(); i-- > 0;) {
    std::string_view e = str::trim(elems[i]);
    if (!e.empty() && e.front() == '[') e.remove_prefix(1);
    if (!e.empty() && e.back() == ']') e.remove_suffix(1);
    IPNet host;
    std::string canon;
    // One unreadable hop breaks the chain, so the whole header is dropped in favour of the
    // connection's address. An empty element has this effect too.
    if (!parse_ip(e, &host, &canon)) return direct;
    if (!trusted(host)) return canon;
    first = std::move(canon);
  }
  // Every hop is trusted: the first one, as an address (an IPv6 one without its brackets).
  return first;
}

IPExtractor configure_ip_extractor(const std::string& setting_in) {
  std::string setting(str::trim(setting_in));
  if (setting.empty()) {
    log::line("[server] клиентский IP: X-Forwarded-For принимается только от loopback; для внешнего контура задайте "
              "security.trusted_proxies (SECURITY_TRUSTED_PROXIES) с адресом nginx");
    return IPExtractor(IPExtractor::Mode::kDefaultTrust, {});
  }
  std::vector<IPNet> ranges;
  for (const auto& part : str::split(setting, ',')) {
    std::string entry(str::trim(part));
    if (entry.empty()) continue;
    auto n = parse_trusted_proxy(entry);
    if (!n) {
      log::printf("[server] WARN: SECURITY_TRUSTED_PROXIES: не разобрал \"{}\" — запись пропущена", entry);
      continue;
    }
    if ((n->v4 && n->bits < 24) || (!n->v4 && n->bits < 64)) {
      log::printf("[server] WARN: SECURITY_TRUSTED_PROXIES: \"{}\" слишком широкий диапазон (/{}) — доверие не "
                  "выдано: укажите адрес релея (/32) или узкую подсеть (не шире /24)",
                  entry, n->bits);
      continue;
    }
    ranges.push_back(*n);
  }
  if (!ranges.empty()) {
    log::printf("[server] клиентский IP: X-Forwarded-For принимается только от {} записей ({})", ranges.size(), setting);
    return IPExtractor(IPExtractor::Mode::kTrustedRanges, std::move(ranges));
  }
  log::printf("[server] WARN: SECURITY_TRUSTED_PROXIES задан (\"{}\"), но ни одна запись не принята — клиентский IP "
              "берётся из адреса соединения, X-Forwarded-For игнорируется",
              setting);
  // A setting with no usable entry must not fall back to loopback trust, so the header is ignored
  // altogether.
  return IPExtractor(IPExtractor::Mode::kDirect, {});
}

bool is_request_from_internal_subnet(const http::Request& req) {
  // An unparseable subnet setting makes nobody internal; internal_only answers 500 in that case.
  auto net = parse_cidr(config::settings().auth.internal_subnet);
  if (!net) return false;
  return net->contains(http::client_address(req));
}

bool has_api_token(const http::Request& req) { return !str::trim(req.header("X-API-Token")).empty(); }
bool has_session_cookie(const http::Request& req) { return req.cookie("gridwell-session").has_value(); }

http::Handler internal_only(http::Handler next) {
  return [next = std::move(next)](http::Request& req) {
    auto net = parse_cidr(config::settings().auth.internal_subnet);
    if (!net) return http::Response::error(500, "invalid internal subnet");
    // Judges the connection's own address, not the forwarded one, so a header cannot move a caller
    // into the subnet.
    std::string conn = http::connection_address(req.remote_addr);
    if (conn.empty()) conn = req.remote_addr;
    if (!net->contains(conn)) return http::Response::error(403, "forbidden");
    if (!config::settings().auth.internal_api_key_required) return next(req);
    std::string key = req.header("X-Internal-Key");
    // The empty key is refused before comparing; otherwise an empty configured key would match a
    // request that sends none.
    if (key.empty() || !crypto::constant_time_equal(key, config::settings().conversions.internal_api_key)) {
      return http::Response::error(403, "invalid internal key");
    }
    return next(req);
  };
}

}  // namespace gw::app
