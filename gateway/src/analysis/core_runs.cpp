/*
 * Runs the conversion core inside this process on one uploaded file and turns its report into a
 * JSON answer, for analysis, for a sample and for a full conversion. All three take the format
 * from the file name, complete the configuration, save the upload into a work directory, run the
 * core and read the report. Analysis and sample go through run_core_demo, which insists on a row
 * limit; the conversion calls the core directly and returns a packed archive. The directory lives
 * as long as the local `wd`, so whatever the answer needs from disk is read before the return.
 */
#include "analysis/core_runs.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/agent_frame.h"
#include "analysis/recommend.h"
#include "archive/result_zip.h"
#include "base/text/strings.h"
#include "convert/in_process_run.h"
#include "intake/intake.h"
#include "jobopts/base64.h"
#include "jobopts/job_validate.h"
#include "web/report_readers.h"

namespace gw::analysis {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCutMarker = "… [обрезано: полный вывод — в /convert или /sample]";
constexpr std::string_view kSampleCutMarker = "… [обрезано: полный вывод — /convert]";

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty text all give an empty string, so callers
// can try one key after another.
std::string nonempty_text(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// For sizes in MB: 2621440 bytes come out as 2.5, while a 5000-byte file shows as 0.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

Json config_json(const jobopts::FullJobConfig& c) {
  return Json::parse(jobopts::serialize_job_config(c), nullptr, false);
}

// One preview row as an object in the row's key order. The members go straight into the
// object's storage: inserting them one by one checks every earlier key, which makes a row of a
// wide sheet (hundreds of thousands of columns) quadratic. A repeated key is kept once, at its
// first place, with its last value, as decoding the row's text would.
Json row_json(const web::OrderedRow& row) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(row.keys.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(row.keys.size());
  for (const auto& k : row.keys) {
    if (!seen.insert(k).second) continue;
    auto it = row.vals.find(k);
    // Values arrive as JSON text. A key without a value, an empty text and one that does not parse
    // all become null, so one bad cell does not cost the row.
    Json v = it == row.vals.end() || it->second.empty() ? Json() : Json::parse(it->second, nullptr, false);
    if (v.is_discarded()) v = Json();
    members.Container::emplace_back(k, std::move(v));
  }
  return out;
}

Json preview_json(const std::vector<web::OrderedRow>& rows, size_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(row_json(rows[i]));
  return out;
}

// An object's members in ascending key order, text values cut by `cut`.
Json sorted_formats(const Json& formats, const std::function<std::string(const std::string&)>& cut) {
  // The map does the sorting; Json keeps insertion order, so copying out of the map fixes the
  // order of the answer. Input that is no object gives an empty object.
  std::map<std::string, Json> by_key;
  if (formats.is_object()) {
    for (const auto& [k, v] : formats.items()) by_key[k] = v.is_string() ? Json(cut(v.get<std::string>())) : v;
  }
  Json out = Json::object();
  for (auto& [k, v] : by_key) out[k] = std::move(v);
  return out;
}

Json string_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Result<Json> decode_report(const std::string& text) { return convert::decode_run_report(text); }

}  // namespace

// Only a dot after the last slash or backslash starts an extension: "in/Report.XLSX" gives xlsx,
// while "v1.2/report" and "report." have none and are refused. The result also names the saved
// file, so it must come from the allowed list.
Result<std::string> input_format_of(const std::string& file_name) {
  size_t sep = file_name.find_last_of("/\\");
  size_t dot = file_name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) ext = str::lower(file_name.substr(dot + 1));
  if (ext.empty() || !intake::is_allowed_demo_format(ext)) return make_error("unsupported file format: " + ext);
  return ext;
}

// Cuts at a byte count and then repairs a UTF-8 character split by the cut. The limit applies to
// the kept text: the marker comes on top, so the result can exceed max_bytes.
std::string cut_text(const std::string& text, size_t max_bytes, std::string_view marker) {
  if (text.size() <= max_bytes) return text;
  std::string head = text.substr(0, max_bytes);
  // A lead byte near the end whose sequence the cut left incomplete.
  size_t i = head.size();
  size_t back = 0;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte; four steps are enough, as no
  // UTF-8 sequence has more than three of them.
  while (i > 0 && back < 4 && (static_cast<unsigned char>(head[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(head[i - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The lead byte tells the sequence length. When "…" (E2 80 A6) is cut after 80, back is 1 and
    // need is 3; 2 < 3, so both bytes give way to U+FFFD. Cut after A6, back is 2 and the
    // character stays.
    if (need > 1 && back + 1 < need) head = head.substr(0, i - 1) + "\xEF\xBF\xBD";
  }
  head += marker;
  return head;
}

// Joins the messages of all ERROR entries with " | "; an empty result means no such entry. Entries
// of another level or without a message text are passed over, and a log that is no array counts as
// empty.
std::string global_report_error(const Json& report) {
  const Json* logs = member(report, "global_logs");
  if (!logs || !logs->is_array()) return {};
  std::string out;
  for (const auto& e : *logs) {
    const Json* lv = member(e, "level");
    const Json* m = member(e, "msg");
    if (!lv || !lv->is_string() || lv->get_ref<const std::string&>() != "ERROR") continue;
    if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) continue;
    if (!out.empty()) out += " | ";
    out += m->get_ref<const std::string&>();
  }
  return out;
}

std::string augment_core_error(const std::string& text) {
  if (text.find("invalid utf-8") == std::string::npos) return text;
  return text +
         " — подсказка: файл не UTF-8 (вероятно CP1251/Windows-1251). Перекодируйте в UTF-8 (iconv -f CP1251 -t "
         "UTF-8 input.csv > output.csv) и загрузите перекодированный файл";
}

// Leaves read.data_start_row out only when it is the integer 0; a value such as 3 stays. The text
// passes through a key-sorted type, so member order may differ from the serializer's. If it does
// not parse, it is returned as it was.
std::string config_json_without_data_start_row(const jobopts::FullJobConfig& cfg) {
  std::string first = jobopts::serialize_job_config(cfg);
  nlohmann::json all = nlohmann::json::parse(first, nullptr, false);
  if (all.is_discarded() || !all.is_object()) return first;
  auto read = all.find("read");
  if (read != all.end() && read->is_object()) {
    auto dsr = read->find("data_start_row");
    if (dsr != read->end() && dsr->dump() == "0") read->erase(dsr);
  }
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Times are in seconds: 12.5 to 12.75 gives 250 ms. A missing time counts as 0, and results below
// 0.1, negative ones included, are raised to 0.1.
double report_duration_ms(const Json& report) {
  auto num = [&](const char* k) {
    const Json* v = member(report, k);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  double d = (num("end_time") - num("start_time")) * 1000.0;
  return d < 0.1 ? 0.1 : d;
}

// Changes the caller's cfg to demo mode, so a config_used written afterwards shows what ran.
// Without a positive row limit it refuses before the core starts, which keeps a sample from
// reading a whole file. Failure shows in the report in two places, its status and its global log,
// and both are checked.
Result<CoreDemoRun> run_core_demo(jobopts::FullJobConfig& cfg, bool drop_zero_data_start_row,
                                  const std::string& input_path, const std::string& output_dir) {
  cfg.job.mode = "demo";
  cfg.read.is_demo = true;
  if (cfg.read.max_read_rows <= 0) return make_error("max_read_rows must be set (лимит строк образца)");
  convert::InProcessCall call;
  call.span_name = "core.agent-convert";
  call.attributes = {{"core.input", input_path}, {"core.output", output_dir}};
  call.config_json =
      drop_zero_data_start_row ? config_json_without_data_start_row(cfg) : jobopts::serialize_job_config(cfg);
  call.input_path = input_path;
  call.output_dir = output_dir;
  call.output_root = output_dir;
  CoreDemoRun run;
  auto report = decode_report(convert::run_in_process(call).report);
  if (!report.ok()) return report.error();
  std::string status = nonempty_text(*report, "status");
  if (status == "error" || status == "failed") {
    std::string why = nonempty_text(*report, "msg");
    if (why.empty()) why = nonempty_text(*report, "error");
    // A run that failed in one of its sections (a damaged sheet) has no msg; the core names the
    // first such failure in first_error, which is what the caller needs to see.
    if (why.empty()) why = nonempty_text(*report, "first_error");
    if (why.empty()) why = status;
    return make_error("core: " + why);
  }
  if (std::string g = global_report_error(*report); !g.empty()) return make_error("core: " + g);
  run.report = std::move(*report);
  return run;
}

// Compares the sample with a given configuration. When the configuration names columns, the
// difference needs no run; otherwise the configuration's columns are taken from the report of a
// run under it. A failed run becomes a status in the returned object, not an error of the
// analysis.
Json compare_bytes(const std::string& input_path, const std::string& output_dir, const std::string& input_format,
                   const jobopts::FullJobConfig& cfg, int64_t max_rows, const std::vector<std::string>& sample_columns) {
  std::string status = "ok", error;
  std::optional<Json> config_used;
  std::vector<std::string> in_config, added, removed;
  Json preview = Json::array();

  in_config = config_referenced_columns(cfg);
  const bool static_diff = !in_config.empty();
  if (static_diff) std::tie(added, removed) = set_diff(sample_columns, in_config);

  // Works on a copy: the row limit, the demo format and automatic detection are forced for this
  // run only.
  jobopts::FullJobConfig copy = cfg;
  copy.read.max_read_rows = max_rows;
  if (copy.read.format.empty()) copy.read.format = input_format;
  copy.write.format = "demo";
  copy.transform.auto_detect = true;
  copy.transform.sanitize_column_names = true;

  // A directory of its own keeps this run's output apart from that of the analysis, which used the
  // same output_dir.
  const std::string dir = output_dir + "/compare";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    Json r = Json::object();
    r["status"] = "error";
    r["error"] = "FS error";
    return r;
  }
  ::chmod(dir.c_str(), 0750);
  auto run = run_core_demo(copy, false, input_path, dir);
  // Taken after the run, because run_core_demo sets the mode in `copy`; it is filled in for a
  // failed run too.
  config_used = config_json(copy);
  if (!run.ok()) {
    // Once the static difference has found removed columns, that is the answer and a failed run
    // leaves the status ok. Without a static difference `removed` is still empty here, so the
    // failure is reported.
    if (removed.empty()) {
      status = "error";
      error = run.error().message();
    }
  } else {
    web::DemoResult demo = web::extract_demo_result(run->report, -1, nullptr, nullptr);
    preview = preview_json(demo.preview, demo.preview.size());
    if (!static_diff) {
      in_config = payload_column_names(run->report);
      std::tie(added, removed) = set_diff(sample_columns, in_config);
    }
  }

  Json r = Json::object();
  r["status"] = status;
  if (!error.empty()) r["error"] = error;
  if (config_used) r["config_used"] = *config_used;
  if (!sample_columns.empty()) r["columns_in_sample"] = string_list(sample_columns);
  if (!in_config.empty()) r["columns_in_config"] = string_list(in_config);
  if (!added.empty()) r["added"] = string_list(added);
  if (!removed.empty()) r["removed"] = string_list(removed);
  if (!preview.empty()) r["preview"] = std::move(preview);
  return r;
}

Result<Json> analyze_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                           const std::string& file_name, const AnalyzeHints& hints) {
  auto format = input_format_of(file_name);
  if (!format.ok()) return format.error();
  const auto& agent = settings.agent;
  const int64_t max_rows = agent.analyze_max_rows;
  auto wd = prepare_agent_work_dir(settings.intake, request_id, bytes, *format);
  if (!wd.ok()) return wd.error();

  jobopts::FullJobConfig cfg;
  cfg.job.mode = "demo";
  cfg.read.format = *format;
  cfg.read.max_read_rows = max_rows;
  cfg.read.skip_empty_rows = true;
  cfg.transform.sanitize_column_names = true;
  cfg.transform.auto_detect = true;
  cfg.transform.float_decimal_separator = ".";
  cfg.write.format = "demo";
  // The configuration is sent through the checks a caller's own would get; if they refuse it, the
  // one built above is used unchanged.
  if (auto v = jobopts::parse_and_validate_config(jobopts::serialize_job_config(cfg), settings.validation); v.ok())
    cfg = std::move(v.config);

  auto run = run_core_demo(cfg, true, wd->input, wd->dir.data());
  if (!run.ok()) return make_error(augment_core_error(run.error().message()));
  const Json* report = &run->report;
  // The recommendation picks the sheet, so it has to precede the extraction, which takes that
  // sheet's index.
  auto rec = build_recommendation(*report, file_name, *format, hints.write_format);
  if (!rec.ok()) return rec.error();
  web::DemoResult demo = web::extract_demo_result(*report, rec->chosen.sd.index, nullptr, nullptr);

  // A hint below 1 means the configured default. The row limit caps both: with max_rows 100 a hint
  // of 500 gives 100.
  int64_t preview_rows = hints.max_preview_rows >= 1 ? hints.max_preview_rows : agent.analyze_max_preview_rows;
  if (preview_rows > max_rows) preview_rows = max_rows;
  Json preview = preview_json(demo.preview, static_cast<size_t>(preview_rows));
  Json formats = sorted_formats(demo.formats, [](const std::string& t) { return cut_text(t, 2048, kCutMarker); });
  std::vector<std::string> warnings = extract_warnings(demo.logs);

  Json meta = Json::object();
  meta["duration_ms"] = report_duration_ms(*report);
  meta["file_size_mb"] = round2(static_cast<double>(bytes.size()) / static_cast<double>(kMB));
  meta["max_rows"] = max_rows;
  meta["preview_rows"] = preview.size();
  meta["rows_processed"] = demo.rows;

  Json r = Json::object();
  r["request_id"] = request_id;
  r["status"] = "success";
  r["recommended_config"] = config_json(rec->config);
  r["detection"] = rec->detection;
  r["selected_sheet"] = rec->chosen.sd.to_json();
  if (!hints.expected_columns.empty()) {
    r["expected_columns"] = match_expected_columns(hints.expected_columns, rec->chosen.sd.column_names).to_json();
  }
  // Runs the core a second time, on the upload already saved; `wd` must still be alive.
  if (hints.compare_config) {
    r["compare"] = compare_bytes(wd->input, wd->dir.data(), *format, *hints.compare_config, max_rows,
                                 rec->chosen.sd.column_names);
  }
  if (!formats.empty()) r["formats"] = std::move(formats);
  if (!preview.empty()) r["preview"] = std::move(preview);
  if (!warnings.empty()) r["warnings"] = string_list(warnings);
  r["meta"] = std::move(meta);
  return r;
}

Result<Json> sample_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                          jobopts::FullJobConfig& cfg, const std::string& file_name) {
  auto format = input_format_of(file_name);
  if (!format.ok()) return format.error();
  const auto& agent = settings.agent;
  if (cfg.read.format.empty()) cfg.read.format = *format;
  // The caller can only lower the configured limit: with sample_max_rows 100, a request for 20
  // gives 20, while 500 or 0 gives 100.
  int64_t limit = agent.sample_max_rows;
  if (cfg.read.max_read_rows > 0 && cfg.read.max_read_rows < limit) limit = cfg.read.max_read_rows;
  cfg.read.max_read_rows = limit;
  if (cfg.write.format.empty()) cfg.write.format = "demo";
  auto wd = prepare_agent_work_dir(settings.intake, request_id, bytes, *format);
  if (!wd.ok()) return wd.error();

  auto run = run_core_demo(cfg, false, wd->input, wd->dir.data());
  if (!run.ok()) return make_error(augment_core_error(run.error().message()));
  const Json* report = &run->report;
  web::DemoResult demo = web::extract_demo_result(*report, -1, nullptr, nullptr);

  Json formats;
  const std::string& wf = cfg.write.format;
  // Three cases: the demo format returns every format, texts cut to 2048 bytes each; a format
  // present in the report is returned alone with up to 16384 bytes; one the report lacks falls
  // back to all formats, uncut.
  if (wf == "demo") {
    formats = sorted_formats(demo.formats, [](const std::string& t) { return cut_text(t, 2048, kCutMarker); });
  } else if (demo.formats.is_object() && demo.formats.contains(wf)) {
    Json only = Json::object();
    only[wf] = demo.formats[wf];
    formats = sorted_formats(only, [](const std::string& t) { return cut_text(t, 16384, kSampleCutMarker); });
  } else {
    formats = sorted_formats(demo.formats, [](const std::string& t) { return t; });
  }
  int64_t preview_rows = std::min(limit, agent.sample_max_preview_rows);
  Json preview = preview_json(demo.preview, static_cast<size_t>(preview_rows));
  size_t logs_total = 0;
  Json logs = trim_logs_for_agent(demo.logs, &logs_total);

  Json meta = Json::object();
  meta["duration_ms"] = report_duration_ms(*report);
  meta["file_size_mb"] = round2(static_cast<double>(bytes.size()) / static_cast<double>(kMB));
  meta["logs_total"] = logs_total;
  meta["max_rows"] = limit;
  meta["preview_rows"] = preview.size();
  meta["rows_processed"] = demo.rows;

  Json r = Json::object();
  r["config_used"] = config_json(cfg);
  r["formats"] = std::move(formats);
  r["logs"] = std::move(logs);
  r["meta"] = std::move(meta);
  r["preview"] = std::move(preview);
  r["request_id"] = request_id;
  r["status"] = "success";
  r["warnings"] = string_list(extract_warnings(demo.logs));
  return r;
}

// Sets no row limit, so the whole file is converted unless cfg limits it. Empty fields get
// defaults, and config_used reports the result.
Result<Json> convert_bytes(const AgentSettings& settings, const std::string& request_id, const std::string& bytes,
                           jobopts::FullJobConfig& cfg, const std::string& file_name) {
  auto format = input_format_of(file_name);
  if (!format.ok()) return format.error();
  if (cfg.read.format.empty()) cfg.read.format = *format;
  if (cfg.write.format.empty()) cfg.write.format = "1c_VT";
  if (cfg.job.mode.empty()) cfg.job.mode = "sync";
  auto wd = prepare_agent_work_dir(settings.intake, request_id, bytes, *format);
  if (!wd.ok()) return wd.error();

  convert::InProcessCall call;
  call.config_json = jobopts::serialize_job_config(cfg);
  call.input_path = wd->input;
  call.output_dir = wd->dir.data();
  call.output_root = wd->dir.out();
  const std::string text = convert::run_in_process(call).report;
  auto report = decode_report(text);
  if (!report.ok()) return report.error();
  if (nonempty_text(*report, "status") == "error") {
    std::string why = nonempty_text(*report, "msg");
    if (why.empty()) why = nonempty_text(*report, "first_error");  // a failure inside one section
    return make_error(augment_core_error("core: " + (why.empty() ? std::string("conversion failed") : why)));
  }
  if (std::string g = global_report_error(*report); !g.empty()) return make_error(augment_core_error("core: " + g));

  const std::string zip_path = wd->dir.dir() + "/result.zip";
  if (Status st = archive::ensure_result_zip(wd->dir.out(), text, zip_path); !st.ok()) {
    return make_error("pack result: " + st.error().message());
  }
  std::error_code ec;
  // The size is checked on disk, before the archive is loaded. base64 makes 4 bytes out of every
  // 3, so the answer can be a third larger than the limit.
  auto size = fs::file_size(zip_path, ec);
  if (ec) return make_error("result missing: " + ec.message());
  const int64_t limit_mb = settings.agent.mcp_convert_max_result_mb;
  if (size > static_cast<uintmax_t>(limit_mb) * kMB) {
    return make_error(fmt::format(
        "result too large for MCP (>{} MB) — используйте async POST /api/v1/convert + job_status/download_url", limit_mb));
  }
  std::ifstream in(zip_path, std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return make_error("read result: read failed");
  web::DemoResult demo = web::extract_demo_result(*report, -1, nullptr, nullptr);

  Json meta = Json::object();
  meta["duration_ms"] = report_duration_ms(*report);
  meta["result_size_mb"] = round2(static_cast<double>(zip.size()) / static_cast<double>(kMB));
  meta["rows_processed"] = demo.rows;
  Json r = Json::object();
  r["config_used"] = config_json(cfg);
  r["file_base64"] = jobopts::base64_encode(zip);
  r["file_name"] = "result.zip";
  r["meta"] = std::move(meta);
  r["request_id"] = request_id;
  r["status"] = "success";
  return r;
}

}  // namespace gw::analysis
