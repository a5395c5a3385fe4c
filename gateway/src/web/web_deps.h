// What the web front's handlers need of the server: the conversion slots the demo shares with the
// convert endpoint, who is signed in (for the page templates), and the settings the pages read.
#pragma once

#include <functional>
#include <memory>

#include "auth/users.h"
#include "base/result.h"
#include "config/settings.h"
#include "convert/slots.h"
#include "http/types.h"
#include "intake/limits.h"
#include "jobopts/job_validate.h"

namespace gw::web {

// The web front's settings, taken once when the routes are built.
struct WebSettings {
  std::string static_dir;             // app.static_dir: a disk directory laid over the built-in assets
  std::string public_url;             // server.public_url
  bool use_tls = false;               // server.use_tls
  std::string telegram_channel_url;   // app.telegram_channel_url
  int64_t demo_max_file_size_mb = 1;  // app.demo_max_file_size_mb, at least 1
  jobopts::ValidationSettings validation;  // the checks of a caller's job configuration
  intake::IntakeSettings intake;           // the upload's limits and where it is kept

  static WebSettings from(const config::Settings& s) {
    WebSettings w;
    w.static_dir = s.endpoints.static_dir;
    w.public_url = s.server.public_url;
    w.use_tls = s.server.use_tls;
    w.telegram_channel_url = s.endpoints.telegram_channel_url;
    w.demo_max_file_size_mb = s.limits.demo_max_file_size_mb < 1 ? 1 : s.limits.demo_max_file_size_mb;
    w.validation = jobopts::ValidationSettings::from(s);
    w.intake = intake::IntakeSettings::from(s);
    return w;
  }
};

struct WebDeps {
  std::shared_ptr<convert::ConversionSlots> slots;
  std::function<Result<auth::User>(http::Request&)> current_user;
  WebSettings settings;
};

}  // namespace gw::web
