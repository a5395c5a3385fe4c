// Upload intake: multipart parsing whatever the read sizes, form-value precedence, file-name
// injection, work-directory names, confinement to the temporary root, and raw bodies that keep
// every byte (a URL-encoded upload included).
#include <gtest/gtest.h>

#include <filesystem>

#include "../archive_fixtures.h"
#include "../test_support.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "jobopts/base64.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"

#include <zlib.h>

namespace {

using namespace gw;
using namespace gw;
using gw::config::Value;

// The temporary root as the server would take it from the current configuration.
std::string temp_root() { return intake::temp_dir_root(config::settings().limits.temp_dir); }

// Every test gets a temporary root of its own, so the files counted at its end can only be those
// it made itself.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { gwtest::reset_config({{"app.temp_dir", Value(tmp.path())}}); }
  // Builds a POST whose body arrives in pieces of the given step. An empty content type leaves the
  // header out altogether. The length must be taken before the body is moved into the reader, or
  // it would be read from a moved-from string.
  http::Request request(const std::string& ct, std::string body, size_t step = 1 << 20, const std::string& target = "/") {
    auto r = gwtest::make_request("POST", target);
    if (!ct.empty()) r.headers.set("Content-Type", ct);
    r.content_length = body.size();
    r.body = std::make_shared<apitest::TrickleBody>(std::move(body), step);
    return r;
  }
  // Counts the names that begin with a dot, as spool files do. Files that a test saves under
  // ordinary names, such as saved.csv, are left out.
  size_t spoolFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().filename().string()[0] == '.';
    return n;
  }
  gwtest::TempDir tmp;
};

TEST_F(IntakeTest, MultipartFilesAndFieldsWhateverTheReadSize) {
  // The content holds a line that starts like a delimiter and ends with its own CRLF. Both belong
  // to the file: taking the line for a boundary, or dropping the last CRLF along with the
  // delimiter, would change the bytes.
  std::string content = "a,b\r\n--not-the-boundary\r\n1,2\r\n";
  // Two parts carry files, and "upload" comes first, yet uploaded_file() must choose the one named
  // "file". Its name arrives as "dir/d.csv" and loses the directory.
  std::string body = apitest::multipart_body("XyZ", {{"upload", "u.csv", "upload part"},
                                                     {"config", "", R"({"read":{"format":"csv"}})"},
                                                     {"file", "dir/d.csv", content}});
  // A step of 1 splits the delimiters at every possible place, while 100000 delivers the whole
  // body at once. The result must be the same for all of them.
  for (size_t step : {1u, 3u, 7u, 64u, 100000u}) {
    auto req = request("multipart/form-data; boundary=XyZ", body, step);
    // Lives for one pass of the loop, so its spool files have to be gone by the count after the
    // loop.
    intake::RequestIntake in(req, "t" + std::to_string(step), temp_root());
    ASSERT_TRUE(in.read_multipart(1 << 20).ok()) << step;
    const intake::SpooledFile* f = in.uploaded_file();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->field, "file");
    EXPECT_EQ(f->filename, "d.csv");
    EXPECT_EQ(f->size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(apitest::read_all(f->path), content) << step;
    EXPECT_EQ(in.job_options(), R"({"read":{"format":"csv"}})");
    std::string saved = tmp.path() + "/saved.csv";
    ASSERT_TRUE(in.save_uploaded_file_to_disk(saved).ok());
    EXPECT_EQ(apitest::read_all(saved), content);
  }
  EXPECT_EQ(spoolFiles(), 0u) << "spool files are removed when the intake ends";
}

TEST_F(IntakeTest, MultipartWithoutFileOrOverTheBound) {
  // A file under a field that is not looked for is no error: the read succeeds and uploaded_file()
  // is null, which callers have to check.
  auto none = request("multipart/form-data; boundary=b", apitest::multipart_body("b", {{"other", "x.csv", "x"}}));
  intake::RequestIntake a(none, "a", temp_root());
  ASSERT_TRUE(a.read_multipart(1 << 20).ok());
  EXPECT_EQ(a.uploaded_file(), nullptr);

  auto big = request("multipart/form-data; boundary=b",
                     apitest::multipart_body("b", {{"file", "x.csv", std::string(5000, 'x')}}));
  intake::RequestIntake b(big, "b", temp_root());
  // The 5000 bytes of content alone exceed the bound of 4096, so the read has to fail in the
  // middle of the file part.
  Status st = b.read_multipart(4096);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("request body too large"), std::string::npos);

  // The part begins properly but no closing delimiter follows, so the end of the body must count
  // as a failure and not as the end of the file.
  auto broken = request("multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nno end");
  intake::RequestIntake c(broken, "c", temp_root());
  EXPECT_FALSE(c.read_multipart(1 << 20).ok());
  auto no_boundary = request("multipart/form-data", "x");
  intake::RequestIntake d(no_boundary, "d", temp_root());
  EXPECT_FALSE(d.read_multipart(1 << 20).ok());
  // All four intakes are still alive here, so this asks for more than cleanup by a destructor: a
  // failed read must already have removed what it spooled.
  EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(IntakeTest, JobOptionsPrecedence) {
  std::string body = apitest::multipart_body("b", {{"config", "", "from-config"}, {"x-job-options", "", "from-form"}});
  // The name "config" comes both in the query and as a form field, while "x-job-options" is at
  // first only a form field. That field beats either "config", and the header added later beats
  // the field.
  auto req = request("multipart/form-data; boundary=b", body, 1 << 20, "/api/v1/convert?config=from-query");
  intake::RequestIntake in(req, "p", temp_root());
  ASSERT_TRUE(in.read_multipart(1 << 20).ok());
  EXPECT_EQ(in.job_options(), "from-form");
  // The header is changed after the intake was built and the form was read, and the next call sees
  // it: the intake refers to this request and looks the value up again each time.
  req.headers.set("x-job-options", "from-header");
  EXPECT_EQ(in.job_options(), "from-header");
  req.headers.set("x-job-options", "");
  EXPECT_EQ(in.form_value("config"), "from-query") << "the query comes before multipart fields";
}

// curl -d sends its data URL-encoded: the body is the file and must reach the disk whole, even
// when the options are looked up among its form fields.
TEST_F(IntakeTest, UrlEncodedRawBodyKeepsEveryByte) {
  std::string data = "name,amount\nx,1\n";
  auto req = request("application/x-www-form-urlencoded", data, 5);
  intake::RequestIntake in(req, "u", temp_root());
  // The options are asked for before the body is saved on purpose. Looking for form fields takes
  // bytes from a body that arrives in steps of five, and the save that follows must still write
  // them all.
  EXPECT_EQ(in.job_options(), "");
  std::string saved = tmp.path() + "/input.csv";
  ASSERT_TRUE(in.save_body_to_disk(saved).ok());
  EXPECT_EQ(apitest::read_all(saved), data);

  // The options come back decoded, %7B%22a%22%3A1%7D being {"a":1}, while the saved file keeps the
  // escapes exactly as they were sent.
  auto with_form = request("application/x-www-form-urlencoded", "config=%7B%22a%22%3A1%7D&x=1", 4);
  intake::RequestIntake in2(with_form, "v", temp_root());
  EXPECT_EQ(in2.job_options(), R"({"a":1})");
  ASSERT_TRUE(in2.save_body_to_disk(saved).ok());
  EXPECT_EQ(apitest::read_all(saved), "config=%7B%22a%22%3A1%7D&x=1");
  EXPECT_EQ(spoolFiles(), 0u);
}

TEST_F(IntakeTest, WorkDirectoriesStayInsideTheRoot) {
  // 128 characters is the longest name kept as given; the list below has one of 129, which is
  // replaced.
  std::string ok128(128, 'a');
  EXPECT_EQ(*intake::safe_work_dir(temp_root(), "req-1_2.3"), tmp.path() + "/req-1_2.3");
  EXPECT_EQ(*intake::safe_work_dir(temp_root(), ok128), tmp.path() + "/" + ok128);
  // An unfit name is not an error: a 36-character name takes its place. None of these names has
  // that length in bytes, so the size proves the replacement, and the parent check proves that
  // "a/b" opened no deeper level.
  for (const std::string& bad : {std::string("a/b"), std::string("a..b"), std::string("отчёт"), std::string(129, 'a'),
                                std::string("")}) {
    auto d = intake::safe_work_dir(temp_root(), bad);
    ASSERT_TRUE(d.ok());
    std::string name = std::filesystem::path(*d).filename().string();
    EXPECT_EQ(name.size(), 36u) << bad;
    EXPECT_EQ(std::filesystem::path(*d).parent_path().string(), tmp.path());
  }
  // The path is resolved before it is compared: "x/../y" ends up inside the root, "../x" outside.
  // The last case is a sibling whose name merely begins with the root's, as /t/rx does beside
  // /t/r, which a plain comparison of text would let through.
  EXPECT_TRUE(intake::ensure_within_root(tmp.path(), tmp.path() + "/x/../y").ok());
  EXPECT_FALSE(intake::ensure_within_root(tmp.path(), tmp.path() + "/../x").ok());
  EXPECT_FALSE(intake::ensure_within_root(tmp.path(), tmp.path() + "x").ok());
  auto req = request("", "data");
  intake::RequestIntake in(req, "w", temp_root());
  EXPECT_EQ(in.save_body_to_disk("/tmp/outside-" + std::to_string(getpid()))
                .error()
                .message()
                .rfind("path outside root: ", 0),
            0u);
}

// Makes a zlib stream, not gzip. The buffer starts at the largest possible size and compress2 sets
// the real one; without the final resize, spare zeros would be encoded along with the data.
std::string zlib_of(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  out.resize(size);
  return out;
}

// The uploaded file's name reaches the options in every encoding a client may send them, the text
// keeps its encoding, and a name the client gave itself is kept in every encoding too.
TEST_F(IntakeTest, FileNameReachesOptionsInEveryEncoding) {
  auto encodings = [](const std::string& json) {
    return std::vector<std::pair<std::string, std::string>>{
        {"plain", json},
        {"url", jobopts::query_escape(json)},
        {"base64", "base64:" + jobopts::base64_encode(json)},
        {"base64+zlib", "base64+zlib:" + jobopts::base64_encode(zlib_of(json))},
    };
  };
  for (const auto& [form, text] : encodings(R"({"write":{"format":"json"}})")) {
    SCOPED_TRACE(form);
    std::string named = intake::with_input_file_name(text, "goods.csv");
    // The length of the mark is 1 for "{", 3 for its escaped form "%7B", 7 for "base64:" and 12
    // for "base64+zlib:". Comparing that much shows that the text was encoded again in the form it
    // came in.
    const size_t prefix = form == "plain" ? 1 : form == "url" ? 3 : text.find(':') + 1;  // the form's mark
    EXPECT_EQ(named.substr(0, prefix), text.substr(0, prefix)) << named;
    // Reading the result back through the real validator shows that it still decodes, and that the
    // csv format is derived from the injected name.
    auto parsed = jobopts::parse_and_validate_config(named, jobopts::ValidationSettings::from(config::settings()));
    ASSERT_TRUE(parsed.ok()) << parsed.error->msg;
    EXPECT_EQ(parsed.config.input.file_name, "goods.csv");
    EXPECT_EQ(parsed.config.read.format, "csv");
    // Without the name the same options have no format to read.
    EXPECT_FALSE(jobopts::parse_and_validate_config(text, jobopts::ValidationSettings::from(config::settings())).ok());
  }
  // The client's own name also decides the format: xlsx from "mine.xlsx", not csv from the
  // uploaded "goods.csv".
  for (const auto& [form, text] : encodings(R"({"input":{"file_name":"mine.xlsx"}})")) {
    SCOPED_TRACE(form);
    auto parsed = jobopts::parse_and_validate_config(intake::with_input_file_name(text, "goods.csv"),
                                                     jobopts::ValidationSettings::from(config::settings()));
    ASSERT_TRUE(parsed.ok()) << parsed.error->msg;
    EXPECT_EQ(parsed.config.input.file_name, "mine.xlsx");
    EXPECT_EQ(parsed.config.read.format, "xlsx");
  }
  // Texts that do not decode are left for the validator to refuse in its own words.
  for (std::string bad : {"base64:!!", "base64+zlib:AAAA", "%zz", "[1]"}) {
    EXPECT_EQ(intake::with_input_file_name(bad, "a.csv"), bad);
  }
}

TEST_F(IntakeTest, FileNameInjectionAndSmallHelpers) {
  // The name is trimmed and put into the empty "input" already there. The keys come out sorted, so
  // "input" moves ahead of "read".
  EXPECT_EQ(intake::with_input_file_name(R"({"read":{"max_read_rows":10},"input":{}})", " a.csv "),
            R"({"input":{"file_name":"a.csv"},"read":{"max_read_rows":10}})");
  EXPECT_EQ(intake::with_input_file_name(R"({"input":{"file_name":"mine.xlsx"}})", "a.csv"),
            R"({"input":{"file_name":"mine.xlsx"}})");
  // Empty options stay empty; no object is created just to carry the name.
  EXPECT_EQ(intake::with_input_file_name("", "a.csv"), "");
  // Numbers keep their exact value: read as floats, both integers would come out changed.
  EXPECT_EQ(
      intake::with_input_file_name(R"({"read":{"max_read_rows":9223372036854775807,"x":9007199254740993,"f":0.5}})",
                                   "a.csv"),
      R"({"input":{"file_name":"a.csv"},"read":{"f":0.5,"max_read_rows":9223372036854775807,"x":9007199254740993}})");
  // Too deep to be taken apart: handed on unchanged for the validator to refuse.
  std::string deep = R"({"x":)" + std::string(129, '[') + std::string(129, ']') + "}";
  // 129 arrays inside the outer object make 130 levels.
  EXPECT_EQ(intake::with_input_file_name(deep, "a.csv"), deep);
  // A leading dot and upper case are both accepted, so an extension can be passed as it was cut
  // from a file name.
  EXPECT_TRUE(intake::is_allowed_demo_format(".XLSX"));
  EXPECT_FALSE(intake::is_allowed_demo_format("vt"));
  EXPECT_FALSE(intake::is_allowed_demo_format("zip"));
  // A missing file gives 0 rather than an error, so a caller cannot tell it from an empty one.
  EXPECT_EQ(intake::file_size_bytes_of(tmp.path() + "/missing"), 0);
}

}  // namespace
