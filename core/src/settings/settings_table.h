// The parsed settings table behind SettingsPtr (private to the settings module and its tests).
#pragma once

#include <toml++/toml.h>

namespace gw::settings {

struct SettingsTable {
  toml::table table;
};

}  // namespace gw::settings
