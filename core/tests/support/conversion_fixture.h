// Test fixture for whole conversions through the C interface: a fresh temporary directory per test
// (removed afterwards) with the output directory under it, the report verbosity restored after the
// test, and readers of the files a run wrote and the log entries it reported.
// Header-only: every module's test binary links the support sources, and only C-interface tests use this.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gridwell_core.h"
#include "logging/report.h"

namespace gw::test {

class ConversionTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_e2e_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = (dir_ / "out" / "data").string();
    saved_verbosity_ = report_verbosity();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    set_report_verbosity(saved_verbosity_);
  }

  // One run_conversion call; its report parsed.
  static Json run(const std::string& config, const std::string& input, const std::string& output) {
    char* p = run_conversion(config.c_str(), input.c_str(), output.c_str());
    const std::string text = p;
    free_rust_string(p);
    return Json::parse(text);
  }
  // Writes `bytes` as file `name` of the test directory; its path.
  std::string write_input(const std::string& name, const std::string& bytes) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Names of the files in the output directory (none when it does not exist).
  std::set<std::string> out_files() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(out_)) return names;
    for (const auto& e : std::filesystem::directory_iterator(out_)) names.insert(e.path().filename().string());
    return names;
  }
  // Bytes of output file `name`.
  std::string read(const std::string& name) const {
    std::ifstream in(std::filesystem::path(out_) / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string out_;
  uint8_t saved_verbosity_ = 3;
};

// True when a report log list holds an entry of `level` with exactly `msg`.
inline bool has_msg(const nlohmann::ordered_json& logs, std::string_view level, std::string_view msg) {
  for (const auto& e : logs) {
    if (e["level"] == level && e["msg"] == msg) return true;
  }
  return false;
}

}  // namespace gw::test
