// The conversion API's endpoints: POST /api/v1/convert (handle_convert) and POST /api/v1/validate
// (handle_validate_config). Handlers are plain functions of the request and the few collaborators
// they are given; each request keeps its own state, so any number run at once (conversions are
// bounded by the slots).
#pragma once

#include <memory>
#include <optional>

#include "auth/users.h"
#include "convert/slots.h"
#include "http/types.h"
#include "transport/file_exchange.h"
#include "transport/runtime.h"

namespace gw::convert {

// What the convert endpoint works with besides the request.
struct ConvertDeps {
  std::shared_ptr<ConversionSlots> slots;  // conversions at once, first come first served
  std::shared_ptr<auth::UserStore> users;  // null when accounts are off or the database is missing
  // Where conversions run when not in process: the job transport (null unless configured) and the
  // file exchange (exchange.mode "file").
  std::shared_ptr<transport::JobRuntime> jobs;
  std::optional<transport::FileDispatcher> file_dispatcher;
};

http::Response handle_convert(const ConvertDeps& deps, http::Request& req);
http::Response handle_validate_config(http::Request& req);

}  // namespace gw::convert
