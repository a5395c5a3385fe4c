// Fuzz target: the job-options decoder (every form a client may send: JSON, URL-encoded JSON,
// "base64:" and "base64+zlib:" texts) with its checks and normalisation. Any text must give a
// configuration or a refusal with a message, never a crash, a hang or unbounded memory; an
// accepted configuration serialises, and its serialisation is accepted again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jobopts/job_config.h"
#include "jobopts/job_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The checks as a server on its default settings makes them.
  static const gw::jobopts::ValidationSettings settings =
      gw::jobopts::ValidationSettings::from(gw::config::settings());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::jobopts::ConfigOutcome out = gw::jobopts::parse_and_validate_config(text, settings);
  if (!out.ok()) {
    if (out.error->msg.empty()) __builtin_trap();
    return 0;
  }
  const std::string again = gw::jobopts::serialize_job_config(out.config);
  if (!gw::jobopts::parse_and_validate_config(again, settings).ok()) __builtin_trap();
  return 0;
}
