// The JSON reader against python's json module: a generated file with awkward numbers (full int64
// range, random doubles, huge and tiny exponents), escaped and raw Unicode text, nested objects and
// arrays and missing keys is read by both; python checks every value of every row of our frame
// (written back as compact JSON) against its own reading; the document both parsed whole and a run of
// elements at a time. Needs python3; fails without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engines/json/json_reader.h"
#include "frame/value_text.h"

namespace gw::json {
namespace {

// Four hundred generated records are put into two texts, one record per line and one single array,
// and each text goes through read_json. The resulting frame is written back row by row as JSON and
// given, with the source text, to the Python script below, which walks both sides together and
// stops at the first difference. The script looks keys up with get, so a missing key and a null
// compare equal. It tests booleans before numbers because Python counts True as an integer equal
// to 1. Two integers are compared exactly; a pair with a float in it is compared as floats.
constexpr const char* kCompare = R"PY(
import json, math, sys
src, ours, form = sys.argv[1], sys.argv[2], sys.argv[3]
with open(src, encoding="utf-8") as f:
    if form == "lines":
        want = [json.loads(l) for l in f if l.strip()]
    else:
        want = json.load(f)
with open(ours, encoding="utf-8") as f:
    got = [json.loads(l) for l in f]

def same(a, b, where):
    if isinstance(a, dict) or isinstance(b, dict):
        if not isinstance(a, dict) or not isinstance(b, dict):
            return f"{where}: {a!r} vs {b!r}"
        for k in set(a) | set(b):
            e = same(a.get(k), b.get(k), where + "." + k)
            if e: return e
        return None
    if isinstance(a, list) or isinstance(b, list):
        if not isinstance(a, list) or not isinstance(b, list) or len(a) != len(b):
            return f"{where}: {a!r} vs {b!r}"
        for i, (x, y) in enumerate(zip(a, b)):
            e = same(x, y, f"{where}[{i}]")
            if e: return e
        return None
    # Integers beyond int64 are carried as text of their exact digits, and so are the other numbers
    # of their column (a text column keeps a number's JSON text).
    if where.endswith(".acct") and isinstance(a, int) and not isinstance(a, bool) and isinstance(b, str):
        return None if str(a) == b else f"{where}: {a!r} vs {b!r}"
    if isinstance(a, bool) or isinstance(b, bool):
        return None if a is b else f"{where}: {a!r} vs {b!r}"
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return None if a == b else f"{where}: {a!r} vs {b!r}"
        return None if float(a) == float(b) else f"{where}: {a!r} vs {b!r}"
    return None if a == b else f"{where}: {a!r} vs {b!r}"

if len(want) != len(got):
    print(f"rows: {len(want)} vs {len(got)}"); sys.exit(1)
for i, (w, g) in enumerate(zip(want, got)):
    e = same(w, g, f"row {i}")
    if e:
        print(e); sys.exit(1)
print("OK", len(want))
)PY";

// Each piece is already valid JSON source, so joining them in any order gives a valid string body.
// The surrogate pair is one piece because half a pair would not name a character. A count of 0
// gives the empty string, which has to stay distinct from null.
std::string random_text(std::mt19937_64& rng) {
  static const char* pieces[] = {"a", "Ж", "\\\"", "\\\\", "\\n", "\\t", "\\u0416", "\\ud83d\\ude00", "€", " ",
                                 "\\/", "\\u0001", "1", "ё", "\\r"};
  std::string s;
  const size_t n = rng() % 8;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return "\"" + s + "\"";
}

std::string random_double(std::mt19937_64& rng) {
  char buf[64];
  double v;
  do {
    // Using 64 random bits as a double reaches the whole exponent range, both signs and
    // subnormals, which scaling a random integer would not. The loop draws again on infinity and
    // NaN, since JSON has no way to write them.
    const uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
  } while (!std::isfinite(v));
  // The pick lies in 0 to 3, so exactly one of the next four lines fills buf.
  const int pick = static_cast<int>(rng() % 4);
  // Seventeen significant digits are enough for any double to be read back to the same value.
  if (pick == 0) std::snprintf(buf, sizeof buf, "%.17g", v);
  if (pick == 1) std::snprintf(buf, sizeof buf, "%.6e", static_cast<double>(rng() % 100000) / 7.0);
  // The drawn 0 gives -1000.000 and 1999999 gives 999.999, so plain decimals of both signs occur.
  if (pick == 2) std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(static_cast<int64_t>(rng() % 2000000)) / 1000.0 - 1000);
  // The products run from 0 to about 9.99e-308 and so cross the smallest normal double, about
  // 2.225e-308: a factor of 222 still gives a subnormal, 223 a normal number.
  if (pick == 3) std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(rng() % 1000) * 1e-310);
  // Factor 0 in the last form prints as a bare "0" and leaves here as "0.0"; a text that has a
  // point or an exponent is kept as it is.
  std::string s = buf;
  // JSON wants a digit before the point and no bare "inf".
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string random_record(std::mt19937_64& rng, int row) {
  std::string r = "{";
  // The value is built before the call, so a dropped field has still used up its random numbers.
  // Only top-level keys are dropped; the keys inside obj are present whenever obj is.
  auto field = [&](const char* key, const std::string& value) {
    if (rng() % 5 == 0) return;  // a missing key
    // A length above 1 means that a field already follows the opening brace. Testing the length,
    // not the field's position, keeps the commas right when the first fields were dropped.
    if (r.size() > 1) r += ",";
    r += "\"" + std::string(key) + "\":" + value;
  };
  const int64_t i = static_cast<int64_t>(rng());
  // About a third of the values span all of int64. The rest lie between -999 and 999, because the
  // remainder keeps the sign of i.
  field("int", std::to_string(rng() % 3 == 0 ? i : i % 1000));
  field("float", random_double(rng));
  field("text", random_text(rng));
  field("flag", rng() % 2 ? "true" : "false");
  field("maybe", rng() % 2 ? "null" : std::to_string(row));
  // Account numbers of 20 digits, beyond any 64-bit integer, among ordinary ones.
  field("acct", rng() % 3 ? "407028109" + std::to_string(10000000000ULL + rng() % 90000000000ULL)
                          : std::to_string(rng() % 100000));
  // This puts a list inside a struct inside a struct, so the reader and the writer both have to
  // recurse.
  field("obj", "{\"k\":" + std::to_string(row) + ",\"s\":" + random_text(rng) + ",\"deep\":{\"v\":[" +
                   random_double(rng) + "]}}");
  std::string list = "[";
  // Zero to three elements; with none the text is "[]", an empty list and not a null.
  const size_t n = rng() % 4;
  for (size_t k = 0; k < n; ++k) list += (k ? "," : "") + random_text(rng);
  field("list", list + "]");
  return r + "}";
}

// Standard error is merged into the output, so a Python traceback or a shell message about a
// missing python3 ends up in the text the test prints.
std::string run_python(const std::string& script, const std::string& a, const std::string& b, const char* form) {
  const std::string cmd = "python3 " + script + " " + a + " " + b + " " + form + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose returns the wait status and not the bare exit code: on Linux the script's sys.exit(1)
  // shows up here as 256.
  const int rc = ::pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

TEST(JsonInterop, ValuesAgreeWithPythonsJsonModule) {
  // The fixed seed makes the generator yield the same number sequence on every run.
  std::mt19937_64 rng(20241217);
  std::string lines;
  std::string doc = "[";
  for (int i = 0; i < 400; ++i) {
    const std::string rec = random_record(rng, i);
    // Every third line ends in CRLF, so the carriage return must not leak into the last value or
    // break the parse.
    lines += rec + (i % 3 == 0 ? "\r\n" : "\n");
    doc += (i ? ",\n" : "") + rec;
  }
  doc += "]";

  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gw_json_interop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "compare.py").string();
  // The temporary stream is closed at the end of the statement, so the script is fully on disk
  // before Python opens it.
  std::ofstream(script) << kCompare;

  struct Read {
    JsonForm form;
    const std::string& text;
    size_t chunk_min_bytes;  // the document in runs of about a 64th of it
  };
  for (const Read& read : {Read{JsonForm::Document, doc, SIZE_MAX}, Read{JsonForm::Document, doc, 64 * 1024},
                           Read{JsonForm::Lines, lines, SIZE_MAX}}) {
    const JsonForm form = read.form;
    const std::string src = (dir / "in.json").string();
    // Binary mode keeps the CRLF endings as generated, so Python sees the same bytes as read_json.
    std::ofstream(src, std::ios::binary) << read.text;
    JsonReadOptions o;
    o.form = form;
    o.chunk_min_bytes = read.chunk_min_bytes;
    auto table = read_json(read.text, o);
    ASSERT_TRUE(table.ok()) << table.error().message();
    // More than one run is expected exactly when a finite chunk size was given. Without this check
    // the second read could quietly take the whole-document path and still pass.
    EXPECT_EQ(table->stats.document_runs > 1, read.chunk_min_bytes != SIZE_MAX);
    const DataFrame& f = table->frame;
    ASSERT_EQ(f.num_rows(), 400u);
    // Our rows as JSON objects; a null cell is written as null, which python takes as a missing key.
    std::string ours;
    for (size_t r = 0; r < f.num_rows(); ++r) {
      ours += "{";
      for (size_t c = 0; c < f.num_columns(); ++c) {
        if (c) ours += ",";
        ours += "\"";
        append_json_escaped(ours, f.name(c));
        ours += "\":";
        append_json_value(ours, *f.column(c), r);
      }
      ours += "}\n";
    }
    const std::string got = (dir / "ours.jsonl").string();
    std::ofstream(got, std::ios::binary) << ours;
    const std::string answer = run_python(script, src, got, form == JsonForm::Lines ? "lines" : "doc");
    // The match is exact, so a reported difference, a failed start or even a stray warning fails
    // the test and is shown in full.
    EXPECT_EQ(answer, "OK 400\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gw::json
