// Fixtures of the conversion API tests: ZIP archives with chosen entries, a genuine XLSX made with
// libxlsxwriter, gzip members, and a body reader that hands out a few bytes at a time.
#pragma once

#include <xlsxwriter.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/zip/zip_writer.h"
#include "http/types.h"
#include "support/gzip.h"

namespace apitest {

using gwtest::gzip;

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_all(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A ZIP with the given (name, content) entries; a name ending "/" is a folder.
inline std::string zip_of(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = dir + "/fixture.zip";
  auto zw = gw::zip::ZipWriter::create(path);
  if (!zw.ok()) return {};
  for (const auto& [name, content] : entries) {
    if (!(*zw)->begin_entry(name).ok() || !(*zw)->write(content).ok() || !(*zw)->end_entry().ok()) return {};
  }
  if (!(*zw)->finish().ok()) return {};
  return read_all(path);
}

// A workbook with one sheet of a header row and `rows` data rows (name, amount).
inline void write_xlsx(const std::string& path, int rows, const char* sheet = "Продажи") {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, sheet);
  worksheet_write_string(ws, 0, 0, "name", nullptr);
  worksheet_write_string(ws, 0, 1, "amount", nullptr);
  for (int r = 1; r <= rows; ++r) {
    worksheet_write_string(ws, r, 0, ("item " + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(ws, r, 1, r * 1.5, nullptr);
  }
  workbook_close(wb);
}

// Hands out at most `step` bytes per read, so parsers meet every split of their input.
class TrickleBody : public gw::http::BodyReader {
 public:
  TrickleBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  gw::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }
  bool done() const override { return pos_ >= data_.size(); }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

inline std::string multipart_body(const std::string& boundary,
                                  const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // parts: (field, filename or "", content)
  std::string b;
  for (const auto& [field, filename, content] : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) b += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + content + "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

}  // namespace apitest
