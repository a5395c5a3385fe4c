// Hostile job options against the real gridwell-api process: JSON nested tens of thousands of
// levels deep in every encoding and every place options can arrive must be refused without
// taking the process down, the nesting bound must agree with the core's, and integers must
// reach the core exactly or be refused, never wrapped.
#include <zlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using Headers = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;
namespace fs = std::filesystem;

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string zlibCompressed(const std::string& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
           static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

std::string percentEncoded(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string multipart(const std::string& b, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [field, filename, content] : parts) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + b + "--\r\n";
}

// `{"read":{"format":F,"sheets_options":{"0":{"a":{"a":…1…}}}}}` with exactly `depth` levels of
// objects, the outermost counted as 1.
std::string deepSheetsOptions(const std::string& format, size_t depth) {
  std::string open = R"({"read":{"format":")" + format + R"(","sheets_options":{"0":)";
  std::string text = open;
  for (size_t i = 3; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// `{"x":[[[…]]]}`: one object and `depth - 1` arrays.
std::string deepArrays(size_t depth) { return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

const std::string kCsv = "name,amount\nAlpha,1\nBeta,2\nGamma,3\n";

class HostileOptionsE2E : public ApiTest {
 protected:
  HostileOptionsE2E() : ApiTest("hostile-options") {}
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // A small file limit under a larger body limit: an upload can overrun the multipart bound.
    write_file(dir + "/config.yaml", "app:\n  max_file_size_mb: 1\n  free_max_file_size_mb: 10\n");
    start(api, env());
  }
  HttpResult post(const std::string& target, const Headers& headers, const std::string& body) {
    return http_request(port, "POST", target, headers, body, std::chrono::seconds(120));
  }

  ApiProcess api;
};

TEST_F(HostileOptionsE2E, DeeplyNestedOptionsAreRefusedInEveryEncodingAndPlace) {
  const std::string validate_deep = deepSheetsOptions("xlsx", 70000);
  const std::string convert_deep = deepArrays(100000);
  const std::string mp = "multipart/form-data; boundary=deep";
  // The validator's refusals are answers (200, `valid` false), not request errors.
  const std::pair<int, std::string> kValidate = {200, "nesting depth exceeds 128"};
  const std::pair<int, std::string> kConvert = {400, "nesting depth exceeds 128"};
  struct Case {
    std::string what, target;
    Headers headers;
    std::string body;
    std::pair<int, std::string> want;  // status and part of `error`
  };
  std::vector<Case> cases = {
      {"validate, form field", "/api/v1/validate", {{"Content-Type", mp}},
       multipart("deep", {{"x-job-options", "", validate_deep}}), kValidate},
      {"validate, base64 header", "/api/v1/validate", {{"x-job-options", "base64:" + base64(validate_deep)}}, "", kValidate},
      {"validate, base64+zlib header", "/api/v1/validate",
       {{"x-job-options", "base64+zlib:" + base64(zlibCompressed(validate_deep))}}, "", kValidate},
      {"validate, URL-encoded header", "/api/v1/validate", {{"x-job-options", percentEncoded(deepArrays(60000))}}, "", kValidate},
      {"validate, query value", "/api/v1/validate?x-job-options=" + percentEncoded(deepArrays(40000)), {}, "", kValidate},
      {"validate, URL-encoded form body", "/api/v1/validate",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "config=" + percentEncoded(validate_deep), kValidate},
      {"convert, form field with a file", "/api/v1/convert", {{"Content-Type", mp}},
       multipart("deep", {{"config", "", convert_deep}, {"file", "a.csv", kCsv}}), kConvert},
      {"convert, base64 form field", "/api/v1/convert", {{"Content-Type", mp}},
       multipart("deep", {{"x-job-options", "", "base64:" + base64(convert_deep)}, {"file", "a.csv", kCsv}}), kConvert},
      // The file name is added to the options before their size is checked.
      {"convert, header with a file name", "/api/v1/convert", {{"X-File-Name", "a.csv"}, {"x-job-options", convert_deep}},
       kCsv, {431, "x-job-options/config exceeds maximum size"}},
      {"convert, header within the size bound", "/api/v1/convert",
       {{"X-File-Name", "a.csv"}, {"x-job-options", deepArrays(30000)}}, kCsv, kConvert},
      {"convert, base64+zlib header", "/api/v1/convert",
       {{"x-job-options", "base64+zlib:" + base64(zlibCompressed(convert_deep))}}, kCsv, kConvert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post(c.target, c.headers, c.body);
    ASSERT_TRUE(api.running()) << "the process died: " << api.output().substr(0, 3000);
    ASSERT_NE(r.status, 0) << r.error;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body.substr(0, 300);
    EXPECT_EQ(r.status, c.want.first);
    if (c.target.rfind("/api/v1/validate", 0) == 0) {
      EXPECT_EQ(body["valid"], false);
    }
    EXPECT_NE(body.value("error", "").find(c.want.second), std::string::npos) << r.body.substr(0, 300);
  }
  // A refused request's log row stores the options header with its webhook summarised; an
  // oversized upload is refused before the options are validated, so the deep text itself is
  // rewritten for the row.
  std::string huge = multipart("deep", {{"file", "a.csv", std::string(6u << 20, 'a')}});
  std::string hooked = R"({"job":{"webhook":{"url":"https://example.org/h"}},"x":)" + deepArrays(200000) + "}";
  auto refused = post("/api/v1/convert", {{"Content-Type", mp}, {"x-job-options", hooked}}, huge);
  EXPECT_EQ(refused.status, 413) << refused.error;
  ASSERT_TRUE(api.running()) << "the process died: " << api.output().substr(0, 3000);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
}

// The gateway and the core bound nesting alike: what the gateway lets through, the core converts.
// The uploaded file's name gives the format whichever encoding the options arrive in, as a form
// field or a header, for a multipart upload and a raw body alike.
TEST_F(HostileOptionsE2E, EveryEncodingTakesTheUploadsFileName) {
  const std::string options = R"({"write":{"format":"json"}})";
  const std::vector<std::pair<std::string, std::string>> encodings = {
      {"plain", options},
      {"url", percentEncoded(options)},
      {"base64", "base64:" + base64(options)},
      {"base64+zlib", "base64+zlib:" + base64(zlibCompressed(options))},
  };
  const std::string mp = "multipart/form-data; boundary=enc";
  for (const auto& [form, text] : encodings) {
    SCOPED_TRACE(form);
    auto in_form = post("/api/v1/convert", {{"Content-Type", mp}},
                        multipart("enc", {{"x-job-options", "", text}, {"file", "goods.csv", kCsv}}));
    EXPECT_EQ(in_form.status, 200) << in_form.body;
    EXPECT_EQ(in_form.body.substr(0, 2), "PK");
    auto in_header = post("/api/v1/convert", {{"Content-Type", mp}, {"x-job-options", text}},
                          multipart("enc", {{"file", "goods.csv", kCsv}}));
    EXPECT_EQ(in_header.status, 200) << in_header.body;
    auto raw = post("/api/v1/convert", {{"X-File-Name", "goods.csv"}, {"x-job-options", text}}, kCsv);
    EXPECT_EQ(raw.status, 200) << raw.body;
  }
}

TEST_F(HostileOptionsE2E, NestingBoundAgreesWithTheCore) {
  for (size_t depth : {size_t{128}, size_t{129}}) {
    SCOPED_TRACE(depth);
    auto r = post("/api/v1/convert", {{"X-File-Name", "a.csv"}, {"x-job-options", deepSheetsOptions("csv", depth)}}, kCsv);
    if (depth == 128) {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find("nesting depth exceeds 128"), std::string::npos) << r.body.substr(0, 500);
    }
  }
}

TEST_F(HostileOptionsE2E, IntegersReachTheCoreExactlyOrAreRefused) {
  struct Case {
    std::string options;
    bool valid;
    std::string error;  // part of the refusal
  };
  std::vector<Case> cases = {
      {R"({"read":{"format":"csv","max_read_rows":9223372036854775807}})", true, ""},
      {R"({"read":{"format":"csv","max_read_rows":9223372036854775808}})", false,
       "cannot unmarshal number 9223372036854775808 into field read.max_read_rows of type int"},
      {R"({"read":{"format":"csv","data_start_row":18446744073709551615}})", false,
       "cannot unmarshal number 18446744073709551615 into field read.data_start_row of type int"},
      {R"({"read":{"format":"csv","sheet_ids":[18446744073709551615]}})", false, "into field read.sheet_ids of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto v = post("/api/v1/validate", {{"x-job-options", c.options}}, "");
    ASSERT_EQ(v.status, 200) << v.error;
    json vb = json::parse(v.body);
    EXPECT_EQ(vb["valid"], c.valid) << v.body;
    if (!c.valid) {
      EXPECT_NE(vb.value("error", "").find(c.error), std::string::npos) << v.body;
    }

    // The convert endpoint adds the multipart file name to the options and must not change a number doing so.
    auto r = post("/api/v1/convert", {{"Content-Type", "multipart/form-data; boundary=n"}},
                  multipart("n", {{"x-job-options", "", c.options}, {"file", "a.csv", kCsv}}));
    if (c.valid) {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
    } else {
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 500);
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body.substr(0, 500);
    }
  }
}

}  // namespace
