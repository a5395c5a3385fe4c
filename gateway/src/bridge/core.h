// The gateway's health probe of the core library (ping_rust, free_rust_string); conversions go
// through api/core_bridge.
#pragma once

#include <string>

#include "base/result.h"

namespace gw::bridge {

// Health probe: "pong" is success; a null or different answer is an error.
Status Ping();

}  // namespace gw::bridge
