// Placeholder until the driver lands: answers every conversion with a clear refusal.
#include <cstdlib>
#include <cstring>

#include "gridwell_core.h"

static char* dup_text(const char* s) {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

extern "C" char* run_conversion(const char*, const char*, const char*) {
  return dup_text("{ \"status\": \"error\", \"msg\": \"Conversion pipeline is not available\" }");
}
extern "C" char* ping_rust(void) { return dup_text("pong"); }
extern "C" void free_rust_string(char* text) { std::free(text); }
