// What the web front's handlers need of the server: the conversion slots the demo shares with the
// convert endpoint, and who is signed in (for the page templates).
#pragma once

#include <functional>
#include <memory>

#include "auth/users.h"
#include "base/result.h"
#include "convert/slots.h"
#include "http/types.h"

namespace gw::web {

struct WebDeps {
  std::shared_ptr<convert::ConversionSlots> slots;
  std::function<Result<auth::User>(http::Request&)> current_user;
};

}  // namespace gw::web
