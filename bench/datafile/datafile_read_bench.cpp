// Data-file read benchmark: throughput of the JSON reader (whole document and JSON Lines) and of the
// value-table reader (parse and frame build) on generated data, single-threaded, best of several runs.
// Usage: datafile_read_bench [--mb N] [--runs N] [--out DIR] [--smoke]
// --out writes the generated data.json and data.jsonl there, so other readers can time the same files.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <simdjson.h>

#include "engines/json/json_document_pieces.h"
#include "engines/json/json_reader.h"
#include "engines/vt/parser.h"
#include "formats/writers/vt_writer.h"
#include "frame/builder.h"

namespace {

// Generates its inputs in memory, the same records as one JSON array and as JSON Lines, plus a
// value table produced by the project's own writer, then times the readers on them one after
// another. Two further measurements, a bare simdjson parse and the pass that cuts a document, show
// how much of the JSON time those steps account for. The reader cases share one failure counter,
// which decides the exit code. The names below carry backslash-escaped quotes because record()
// pastes them into JSON text as they are.
const char* kNames[] = {"Иванов Иван", "ООО \\\"Ромашка\\\"", "Smith, John", "Петрова А.В.", "Acme Corp"};
const char* kCities[] = {"Москва", "Санкт-Петербург", "Новосибирск", "London", "Казань"};

// One JSON object per record: numbers, texts, a flag, a date text, a short list and a small object.
std::string record(std::mt19937_64& rng, uint64_t i) {
  // The longest record stays under 300 bytes with these names and cities, so nothing is truncated
  // and `n` is the true length. Longer texts or more fields must keep it below 512.
  char buf[512];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"id\":%llu,\"name\":\"%s\",\"amount\":%llu.%02llu,\"qty\":%llu,\"paid\":%s,\"date\":\"2024-%02llu-%02llu\","
      "\"comment\":\"Платёж по договору № %llu\",\"tags\":[\"t%llu\",\"t%llu\"],"
      "\"client\":{\"inn\":\"77%08llu\",\"city\":\"%s\"}}",
      static_cast<unsigned long long>(i), kNames[rng() % 5], static_cast<unsigned long long>(rng() % 1000000),
      static_cast<unsigned long long>(rng() % 100), static_cast<unsigned long long>(rng() % 50),
      (rng() & 1) ? "true" : "false", static_cast<unsigned long long>(1 + rng() % 12),
      static_cast<unsigned long long>(1 + rng() % 28), static_cast<unsigned long long>(rng() % 100000),
      static_cast<unsigned long long>(rng() % 10), static_cast<unsigned long long>(rng() % 10),
      static_cast<unsigned long long>(rng() % 100000000), kCities[rng() % 5]);
  return std::string(buf, static_cast<size_t>(n));
}

void make_json(size_t bytes, std::string& doc, std::string& lines) {
  std::mt19937_64 rng(42);
  doc = "[\n";
  // The size is measured on `lines`, which must come in empty. `doc` gets the same records and
  // ends up slightly larger: a comma more for each record after the first, plus the brackets.
  for (uint64_t i = 0; lines.size() < bytes; ++i) {
    const std::string r = record(rng, i);
    // The separator goes before each record but the first, so the array has no trailing comma.
    if (i) doc += ",\n";
    doc += r;
    lines += r;
    lines += '\n';
  }
  doc += "\n]\n";
}

// A value table as our writer writes it: text, number, date and boolean columns.
std::string make_vt(size_t bytes) {
  // Counts about 180 bytes of output per row: 4 MiB gives 4194304 / 180 + 1 = 23302 rows. The 1
  // added keeps one row even for size 0. The real size depends on the writer, so the report uses
  // the text's own length.
  const size_t rows = bytes / 180 + 1;
  std::mt19937_64 rng(7);
  gw::StringColumnBuilder name(rows), comment(rows);
  gw::Float64ColumnBuilder amount(gw::DType::Float64, rows);
  gw::Int64ColumnBuilder qty(gw::DType::Int64, rows);
  gw::DateColumnBuilder day(gw::DType::Date, rows);
  gw::BoolColumnBuilder paid(gw::DType::Boolean, rows);
  for (size_t i = 0; i < rows; ++i) {
    // The backslashes in these names are not undone here, so they become part of the cell text.
    name.append(kNames[rng() % 5]);
    comment.append("Платёж по договору № " + std::to_string(rng() % 100000));
    amount.append(static_cast<double>(rng() % 100000000) / 100.0);
    qty.append(static_cast<int64_t>(rng() % 50));
    day.append(static_cast<int32_t>(19000 + rng() % 1000));
    paid.append(rng() & 1);
  }
  auto frame = gw::DataFrame::make({"Контрагент", "Комментарий", "Сумма", "Количество", "Дата", "Оплачено"},
                                   {name.finish(), comment.finish(), amount.finish(), qty.finish(), day.finish(),
                                    paid.finish()});
  // Collects the written table in a string, so the reader is later timed on memory and not on the
  // disk.
  struct Sink final : gw::ByteSink {
    std::string data;
    gw::Status write(std::string_view b) override {
      data.append(b);
      return gw::Status::success();
    }
  } sink;
  gw::ReportHandle report("bench");
  // The frame is tested first: `||` stops there on an error, and `*frame` is not touched. Without
  // a table there is nothing to time, hence the exit.
  if (!frame.ok() || !gw::make_vt_writer()->write(*frame, sink, gw::WriteContext{report, nullptr}).ok()) {
    std::fprintf(stderr, "could not write the value table\n");
    std::exit(1);
  }
  return sink.data;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now_s();
    f();
    // Keeps the fastest run, the one least disturbed by other work on the machine.
    best = std::min(best, now_s() - t0);
  }
  return best;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 200;
  int runs = 3;
  std::string out_dir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--smoke")) {
      mb = 4;
      // Arguments apply in order, so --mb or --runs after --smoke overrides its values. An option
      // that needs a value is ignored when it comes last.
      runs = 1;
    } else if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) {
      mb = std::strtoul(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out_dir = argv[++i];
    }
  }
  std::string doc, lines;
  make_json(mb << 20, doc, lines);
  if (!out_dir.empty()) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any timing starts.
    std::ofstream(out_dir + "/data.json", std::ios::binary) << doc;
    std::ofstream(out_dir + "/data.jsonl", std::ios::binary) << lines;
  }
  const std::string vt = make_vt(mb << 20);
  int failures = 0;

  // Times read_json on one text. A failed run adds one to `failures` and returns early, so three
  // failing runs add three; the line is still printed, with 0 rows if no run succeeded.
  auto json_case = [&](const char* label, const std::string& text, gw::json::JsonForm form) {
    size_t rows = 0;
    gw::json::JsonReadOptions o;
    o.form = form;
    const double t = best_of(runs, [&] {
      auto r = gw::json::read_json(text, o);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", label, r.error().message().c_str());
        ++failures;
        return;
      }
      rows = r->frame.num_rows();
    });
    // Divides by 2^20, the same unit as --mb, so the default prints slightly above 200 MB.
    std::printf("%-22s %8.1f MB  %9zu rows  %7.3f s  %8.1f MB/s\n", label, text.size() / 1048576.0, rows, t,
                text.size() / 1048576.0 / t);
  };
  // The parser alone on the same document (a fresh parser, padded copy and DOM, as our reader does;
  // nothing built): the floor under ours.
  {
    size_t count = 0;
    const double t = best_of(runs, [&] {
      simdjson::dom::parser parser;
      simdjson::padded_string padded(doc);
      simdjson::dom::element root;
      // Reading the size also checks that the document was parsed as an array. simdjson keeps this
      // count in 24 bits, capped at 16777215; the default size yields around a million records. A
      // parse error leaves 0 and does not affect the exit code.
      if (parser.parse(padded).get(root) == simdjson::SUCCESS) count = simdjson::dom::array(root).size();
    });
    std::printf("%-22s %8.1f MB  %9zu rows  %7.3f s  %8.1f MB/s\n", "simdjson parse only", doc.size() / 1048576.0,
                count, t, doc.size() / 1048576.0 / t);
  }
  // The pass that cuts a large document into runs of elements, alone (serial, before any parse; the
  // count is of runs, not rows).
  {
    size_t pieces = 0;
    const double t = best_of(runs, [&] {
      // Asks for pieces from 1/64 of the reader's default chunk_min_bytes. An empty result is
      // shown as 0 runs and is not counted as a failure.
      auto cut = gw::json::cut_document(doc, gw::json::JsonReadOptions{}.chunk_min_bytes / 64);
      pieces = cut ? cut->runs.size() : 0;
    });
    std::printf("%-22s %8.1f MB  %9zu runs  %7.3f s  %8.1f MB/s\n", "json document cuts", doc.size() / 1048576.0,
                pieces, t, doc.size() / 1048576.0 / t);
  }
  json_case("json document", doc, gw::json::JsonForm::Document);
  json_case("json lines", lines, gw::json::JsonForm::Lines);

  size_t vt_rows = 0;
  const double vt_t = best_of(runs, [&] {
    // Each run gets its own report, so none starts with one that an earlier run has used.
    gw::ReportHandle report("bench");
    auto parsed = gw::vt::parse_value_table(vt, "bench.1c_vt", report);
    if (!parsed.ok()) {
      std::fprintf(stderr, "vt: %s\n", parsed.error().message().c_str());
      ++failures;
      return;
    }
    // The columns can be given away because `parsed` belongs to this run alone. Parsing and
    // building both fall inside the timed call, so the speed covers the two together.
    auto frame = gw::vt::vt_build_frame(std::move(parsed->columns), parsed->rows);
    if (!frame.ok()) {
      ++failures;
      return;
    }
    vt_rows = frame->num_rows();
  });
  std::printf("%-22s %8.1f MB  %9zu rows  %7.3f s  %8.1f MB/s\n", "value table (parse+build)", vt.size() / 1048576.0,
              vt_rows, vt_t, vt.size() / 1048576.0 / vt_t);
  // The peak of the whole process: generated texts, the value table and the readers' memory, not
  // one case's share.
  std::printf("peak RSS %ld MB\n", peak_rss_mb());
  return failures == 0 ? 0 : 1;
}
