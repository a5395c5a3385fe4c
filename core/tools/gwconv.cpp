// gwconv: a command line over the C interface, for tests and benchmarks.
//   gwconv CONFIG_JSON INPUT OUTPUT_DIR   runs one conversion and prints the returned JSON text
//   gwconv --ping                          prints "pong"
// CONFIG_JSON is the configuration text itself, or @FILE to read it from FILE. The exit status is 0
// when the answer's status is "success", 1 when it is not, 2 on a usage or file error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gridwell_core.h"

namespace {

int usage() {
  std::cerr << "usage: gwconv CONFIG_JSON|@CONFIG_FILE INPUT OUTPUT_DIR\n       gwconv --ping\n";
  return 2;
}

bool succeeded(const std::string& answer) {
  const auto v = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  return v.is_object() && v.contains("status") && v["status"] == "success";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--ping") {
    char* pong = ping_rust();
    std::cout << pong << '\n';
    free_rust_string(pong);
    return 0;
  }
  if (argc != 4) return usage();

  std::string config = argv[1];
  if (!config.empty() && config.front() == '@') {
    std::ifstream in(config.substr(1), std::ios::binary);
    if (!in) {
      std::cerr << "gwconv: cannot read " << config.substr(1) << '\n';
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    config = ss.str();
  }

  char* answer = run_conversion(config.c_str(), argv[2], argv[3]);
  const std::string text = answer;
  free_rust_string(answer);
  std::cout << text << '\n';
  return succeeded(text) ? 0 : 1;
}
