// A stand-in for libgridwell_core.so in gateway tests: the same three C entry points, with the
// behaviour chosen per call by the environment variable GW_STUB_CORE (comma-separated):
//   ping_sleep_ms=N   ping_rust sleeps N ms first        ping_bad   ping_rust answers "PONG"
//   ping_null         ping_rust answers a null pointer    crash      every call aborts the process
//   run_sleep_ms=N    run_conversion sleeps N ms          run_error  run_conversion answers an error
// Without it ping_rust answers "pong" and run_conversion a small success report. When
// GW_STUB_CORE_MARK names a file, every call first appends a line to it, so tests can wait until a
// call is in progress.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gridwell_core.h"

namespace {

std::string mode() {
  const char* m = std::getenv("GW_STUB_CORE");
  return m ? m : "";
}

bool has(const std::string& m, const char* flag) {
  std::string f = flag;
  size_t pos = 0;
  while ((pos = m.find(f, pos)) != std::string::npos) {
    bool start = pos == 0 || m[pos - 1] == ',';
    bool end = pos + f.size() == m.size() || m[pos + f.size()] == ',' || m[pos + f.size()] == '=';
    if (start && end) return true;
    pos += f.size();
  }
  return false;
}

long number(const std::string& m, const char* key) {
  std::string k = std::string(key) + "=";
  size_t pos = m.find(k);
  if (pos == std::string::npos) return 0;
  return std::strtol(m.c_str() + pos + k.size(), nullptr, 10);
}

void mark(const char* call) {
  if (const char* path = std::getenv("GW_STUB_CORE_MARK")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", call);
      std::fclose(f);
    }
  }
}

char* dup(const char* s) {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace

extern "C" char* run_conversion(const char*, const char*, const char*) {
  mark("run_conversion");
  std::string m = mode();
  if (has(m, "crash")) std::abort();
  if (long ms = number(m, "run_sleep_ms"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (has(m, "run_error")) return dup(R"({"status":"error","msg":"stub core failure"})");
  return dup(R"({"start_time":0.0,"end_time":0.0,"global_logs":[],"sheets":{},"status":"success"})");
}

extern "C" char* ping_rust(void) {
  mark("ping_rust");
  std::string m = mode();
  if (has(m, "crash")) std::abort();
  if (long ms = number(m, "ping_sleep_ms"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (has(m, "ping_null")) return nullptr;
  return dup(has(m, "ping_bad") ? "PONG" : "pong");
}

extern "C" void free_rust_string(char* text) { std::free(text); }
