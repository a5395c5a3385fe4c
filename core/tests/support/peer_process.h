// Running a peer program (a mainstream reader the tests compare with) and taking its standard output.
#pragma once

#include <sys/wait.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace gw::test {

struct PeerOutput {
  int exit_code = -1;
  std::string out;
};

// Runs `command` through the shell; standard error goes to the test's own.
inline PeerOutput run_peer(const std::string& command) {
  PeerOutput r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 65536> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Writes bytes to a fresh file under the temporary directory and answers its path.
inline std::string temp_file(const std::string& bytes, const std::string& suffix) {
  std::string path = "/tmp/gw_peer_XXXXXX" + suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// A workbook of `book_type` (xlsb, xlsx, ods, ...) written by the npm package xlsx from the sheets in
// `sheets_json` (the form tests/peers/write_book.js reads); empty when the peer fails.
inline std::string npm_written_book(const std::string& sheets_json, const std::string& book_type) {
  const std::string spec = temp_file(sheets_json, ".json");
  const std::string out = temp_file("", "." + book_type);
  const PeerOutput made = run_peer("node ../tests/peers/write_book.js '" + spec + "' " + book_type + " '" + out + "'");
  std::remove(spec.c_str());
  std::string bytes;
  if (made.exit_code == 0) {
    std::ifstream in(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(out.c_str());
  return bytes;
}

}  // namespace gw::test
