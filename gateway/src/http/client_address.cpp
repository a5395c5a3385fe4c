// Client and connection addresses of a request.
#include "http/client_address.h"

#include <boost/asio/ip/address.hpp>

namespace gw::http {

namespace {
// Finds the address to report for a request. client_address prefers the extracted client address,
// then the host part that connection_address cuts from the peer text, then that text unchanged.
bool is_address(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}
}  // namespace

std::string connection_address(const std::string& remote) {
  if (remote.empty()) return {};
  if (remote.front() == '[') {
    size_t end = remote.find(']');
    if (end != std::string::npos) return remote.substr(1, end - 1);
  }
  size_t colon = remote.rfind(':');
  // Exactly one colon separates host from port. A bare IPv6 address has several and goes on to the
  // address check, so its last group is not cut off as a port.
  if (colon != std::string::npos && remote.find(':') == colon) return remote.substr(0, colon);
  if (is_address(remote)) return remote;
  return {};
}

std::string client_address(const Request& req) {
  if (!req.client_ip.empty()) return req.client_ip;
  std::string c = connection_address(req.remote_addr);
  return c.empty() ? req.remote_addr : c;
}

}  // namespace gw::http
