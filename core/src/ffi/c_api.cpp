// The three exported C entry points. Each is an exception wall: nothing unwinds into the C caller, and
// run_conversion always returns a text that free_rust_string releases.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ffi/driver.h"
#include "gridwell_core.h"
#include "logging/diag_log.h"
#include "base/text/utf8.h"

namespace {

constexpr std::string_view kTarget = "gridwell_core::ffi";

// Handed out when not even the answer can be allocated; free_rust_string leaves it alone.
char g_out_of_memory_answer[] = "{ \"status\": \"error\", \"msg\": \"Panic occurred during execution\" }";

std::string c_text_to_string(const char* p) { return p == nullptr ? std::string() : gw::utf8_lossy(p); }

char* to_c_text(std::string_view text) noexcept {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return g_out_of_memory_answer;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace

extern "C" char* run_conversion(const char* config, const char* input, const char* output) {
  try {
    std::string config_text = c_text_to_string(config);
    std::string input_text = c_text_to_string(input);
    std::string output_text = c_text_to_string(output);
    gw::apply_log_level_setting();
    gw::diag::trace(kTarget, "run_conversion: input={}, output={}", input_text, output_text);
    gw::CoreOutcome outcome = gw::core_execute(gw::ConvertOptions::make(std::move(config_text)),
                                               std::move(input_text), std::move(output_text), nullptr);
    std::string& text = outcome.json;
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    if (text.empty()) return to_c_text(g_out_of_memory_answer);
    return to_c_text(text);
  } catch (...) {
    return to_c_text(g_out_of_memory_answer);
  }
}

extern "C" char* ping_rust(void) { return to_c_text("pong"); }

extern "C" void free_rust_string(char* text) {
  if (text == nullptr || text == g_out_of_memory_answer) return;
  std::free(text);
}
