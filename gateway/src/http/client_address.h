// The address of a request's client: the one the address extractor found (req.client_ip, set from
// trusted forwarding headers), else the host part of the connection's address.
#pragma once

#include <string>

#include "http/types.h"

namespace gw::http {

// The host part of "ip:port" / "[v6]:port"; the whole text when it has no port and is an address.
std::string connection_address(const std::string& remote_addr);
std::string client_address(const Request& req);

}  // namespace gw::http
