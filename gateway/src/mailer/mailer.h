// The mail settings record: the seven smtp.* keys as they stand when the server is built. Nothing is
// validated and no connection is made; no part of this system sends mail yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace gw::mailer {

struct Service {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  bool insecure_skip_verify = false;
  std::chrono::nanoseconds timeout{0};
};

// Reads the smtp.* keys of the current configuration.
Service new_service();

}  // namespace gw::mailer
