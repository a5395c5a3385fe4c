// The conversion API's endpoints: POST /api/v1/convert (handle_convert) and POST /api/v1/validate
// (handle_validate_config). Handlers are plain functions of the request and the few collaborators
// they are given; each request keeps its own state, so any number run at once (conversions are
// bounded by the slots).
#pragma once

#include <memory>
#include <optional>

#include "auth/users.h"
#include "config/settings.h"
#include "convert/slots.h"
#include "http/types.h"
#include "intake/limits.h"
#include "jobopts/job_validate.h"
#include "transport/file_exchange.h"
#include "transport/runtime.h"

namespace gw::convert {

// What the convert endpoint reads of the gateway's settings, taken once when the routes are built.
struct ConvertSettings {
  auth::CallerSettings callers;       // who must authenticate, the internal caller's key
  int64_t max_file_size_mb = 0;       // app.max_file_size_mb: the internal caller's limit
  bool demo_via_queue = false;        // app.demo_via_queue
  std::string queue_in;               // redis.queue_in with its default: the dispatch span's queue
  config::Settings::WorkDirs work_dirs;  // removal of the work directory after the answer
  jobopts::ValidationSettings validation;  // the checks of the job options
  intake::IntakeSettings intake;           // the upload's limits and where it is kept

  static ConvertSettings from(const config::Settings& s);
};

// What the convert endpoint works with besides the request.
struct ConvertDeps {
  std::shared_ptr<ConversionSlots> slots;  // conversions at once, first come first served
  std::shared_ptr<auth::UserStore> users;  // null when accounts are off or the database is missing
  // Where conversions run when not in process: the job transport (null unless configured) and the
  // file exchange (exchange.mode "file").
  std::shared_ptr<transport::JobRuntime> jobs;
  std::optional<transport::FileDispatcher> file_dispatcher;
  ConvertSettings settings;
};

http::Response handle_convert(const ConvertDeps& deps, http::Request& req);
http::Response handle_validate_config(const ConvertDeps& deps, http::Request& req);

}  // namespace gw::convert
