// The MCP tool table: nine tools with their input schemas and thin handlers over the agent's runs,
// the configuration reference and validation, the upload store and the job records.
#include <cmath>

#include <fmt/format.h>

#include "analysis/config_reference.h"
#include "analysis/core_runs.h"
#include "util/process_clock.h"
#include "auth/users.h"
#include "config/settings.h"
#include "db/db.h"
#include "http/client_address.h"
#include "jobopts/job_validate.h"
#include "mcp/endpoint.h"
#include "tracing/tracing.h"
#include "util/crypto.h"
#include "base/build_info.h"

namespace gw::mcp {

namespace {

using nlohmann::json;

// The pointer refers into args and lives no longer than it. A key holding JSON null gives a
// non-null pointer, so callers that treat null as absent must test for it.
const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
// A value of the wrong type reads as empty, and the handlers then answer as if the argument were
// missing.
std::string text_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// A number cut toward zero; one outside the 64-bit range counts as below 1.
int64_t number_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_number()) return 0;
  // Unsigned integers count as integers here, and one above INT64_MAX would turn negative in the
  // conversion, so it is caught first.
  if (v->is_number_integer()) return v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX ? 0 : v->get<int64_t>();
  double d = std::trunc(v->get<double>());
  // The bounds lie just inside the int64 range, where the cast is defined. Written as a negated
  // condition, the test also catches NaN, which fails every comparison.
  if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}
// Only a JSON true counts; the string "true" and the number 1 read as false.
bool bool_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

json prop(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }
json file_base64_prop() {
  json p = prop("string", "содержимое файла (base64); файлы >~10 КБ — сначала file_upload → file_id");
  // Tells the client the bound through the schema: 14000 Base64 characters decode to 10500 bytes,
  // the ~10 КБ of the description. mcp_file_source measures the decoded bytes against the tool's
  // own limit instead.
  p["maxLength"] = 14000;
  return p;
}
json file_id_prop() { return prop("string", "идентификатор файла из file_upload (альтернатива file_base64/file_path)"); }
json file_path_prop() { return prop("string", "путь к файлу на сервере (только при mcp.allow_file_paths=true)"); }
// No list of required properties is given, so the handlers report missing arguments themselves.
json schema(json properties) { return json{{"type", "object"}, {"properties", std::move(properties)}}; }

// Spans the rest of a handler's scope. The handlers declare it before taking a slot, so the wait
// for the slot falls inside the span, and the slot's local is destroyed before the span ends.
class ToolSpan {
 public:
  explicit ToolSpan(const char* name) {
    auto [ctx, span] = tracing::span(tracing::current_context(), name);
    span_ = span;
    scope_.emplace(ctx);
  }
  ~ToolSpan() {
    // The scope holds the span's context, so it is dropped before the span is ended; leaving this
    // to member destruction would end the span first.
    scope_.reset();
    span_.end();
  }

 private:
  tracing::Span span_;
  std::optional<tracing::Scope> scope_;
};

// A failing random source yields a fixed id here and does not fail the call. FileStore::start
// cannot do the same, since its ids are the keys of the stored uploads.
std::string new_request_id() { return crypto::uuid_v4().value_or("00000000-0000-4000-8000-000000000000"); }

// Relies on McpDeps::store being set; there is no null check on the way.
FileStore& store_of(const McpDeps& d) { return *d.store; }

// The tools that run the core take a conversion slot like the convert endpoints do, so parallel
// calls cannot run more conversions (and hold more memory) than the slots admit; without a free
// slot within the wait the call fails with the slots' refusal text.
Result<convert::SlotLease> take_slot(const McpDeps& deps, http::Request& req) {
  // With no slots configured the caller gets an empty lease and runs without a limit. In every
  // case the caller keeps the result in a local until its run is over.
  if (!deps.slots) return convert::SlotLease();
  convert::SlotRequest slot = convert::acquire_conversion_slot(req, *deps.slots);
  if (!slot.refusal) return std::move(slot.lease);
  // The refusal is an HTTP response made for the convert endpoints, so its text is taken out of
  // the JSON body. Parsing without exceptions gives a discarded value on bad input, which is not
  // an object and leads to the fixed text below.
  auto body = nlohmann::json::parse(slot.refusal->body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    return make_error(body["error"].get<std::string>());
  }
  return make_error("все слоты конвертации заняты, повторите позже");
}

// Gathers file and hints before taking a slot, so a call with an unusable file is answered without
// waiting for one. Optional hints of the wrong type are skipped and the analysis goes on without
// them.
Result<Json> analyze_file(const McpDeps& deps, http::Request& req, const Json& args) {
  SourcedFile f = mcp_file_source(args, deps.settings.agent.analyze_max_file_mb, store_of(deps), deps.settings.agent);
  if (f.error) return make_error(mcp_truncated_hint(args, f.source, *f.error));
  analysis::AnalyzeHints hints;
  hints.write_format = text_arg(args, "write_format");
  if (const Json* ec = arg(args, "expected_columns"); ec && ec->is_array()) {
    for (const auto& v : *ec) {
      if (v.is_string()) hints.expected_columns.push_back(v.get<std::string>());
    }
  }
  if (const Json* cc = arg(args, "compare_config"); cc && !cc->is_null()) {
    // A configuration that cannot be decoded leaves the comparison unset and does not fail the
    // analysis.
    if (auto cfg = jobopts::decode_job_config(cc->dump()); cfg.ok()) hints.compare_config = std::move(*cfg);
  }
  // Zero when the argument is absent or not a number.
  hints.max_preview_rows = number_arg(args, "max_preview_rows");
  ToolSpan span("mcp.analyze_file");
  auto slot = take_slot(deps, req);
  if (!slot.ok()) return slot.error();
  auto r = analysis::analyze_bytes(deps.settings, new_request_id(), f.bytes, f.file_name, hints);
  // The hint belongs here as well as on the source error: a Base64 string cut at a multiple of
  // four characters still decodes, and the damage shows only when the file is read.
  if (!r.ok()) return make_error(mcp_truncated_hint(args, f.source, r.error().message()));
  return r;
}

// Keys are inserted in alphabetical order, and ordered_json keeps the order of insertion, so that
// is how the client sees them. The other handlers that build an answer by hand follow the same
// order.
Json upload_answer(const std::string& id, const std::string& status, int64_t size, bool first) {
  Json r = Json::object();
  r["file_id"] = id;
  r["next"] = status == "complete" ? "файл загружен — используйте file_id в analyze_file/sample_run/convert"
                                   : "продолжите с тем же file_id и следующим part; на последнем чанке final=true";
  // Only the first chunk reports a count; add_part returns the status and the size so far, not the
  // number of parts.
  if (first) r["parts_received"] = 1;
  r["size_bytes"] = size;
  r["status"] = status;
  return r;
}

// The presence of file_id decides between continuing an upload and starting one. The name is read
// just at the start and later chunks cannot change it. Empty data is not tested here, because
// decode_chunk refuses it in both branches.
Result<Json> file_upload(const McpDeps& deps, http::Request& req, const Json& args) {
  const std::string data = text_arg(args, "data");
  const int64_t part = number_arg(args, "part");
  const bool final = bool_arg(args, "final");
  // number_arg gives 0 for an absent part, so this answers a missing argument before the store is
  // asked.
  if (part < 1) return make_error("требуется параметр 'part' (>= 1)");
  if (std::string id = text_arg(args, "file_id"); !id.empty()) {
    auto r = store_of(deps).add_part(id, data, part, final);
    if (!r.ok()) return r.error();
    return upload_answer(id, r->status, r->size_bytes, false);
  }
  // The client's address becomes the owner whose share of the store the upload uses.
  auto r = store_of(deps).start(text_arg(args, "file_name"), part, data, final, http::client_address(req));
  if (!r.ok()) return r.error();
  return upload_answer(r->file_id, r->status, r->size_bytes, true);
}

// An invalid configuration is a successful call with valid=false and the reason in error. Only a
// missing config argument fails the tool.
Result<Json> validate_config(const McpDeps& deps, http::Request&, const Json& args) {
  const Json* cfg = arg(args, "config");
  if (!cfg) return make_error("требуется параметр 'config'");
  jobopts::ConfigOutcome v = jobopts::parse_and_validate_config(cfg->dump(), deps.settings.validation);
  Json r = Json::object();
  if (!v.ok()) {
    r["error"] = v.error->msg;
    r["valid"] = false;
  } else {
    // The serialized text is parsed back into an ordered value, so config_used keeps the key order
    // the serializer wrote.
    r["config_used"] = Json::parse(jobopts::serialize_job_config(v.config), nullptr, false);
    r["valid"] = true;
  }
  return r;
}

// One body serves sample_run (false) and convert (true), which differ in the span name and the run
// they start. Configuration, file and slot are checked in that order, so a bad configuration costs
// no file decoding and neither failure occupies a slot.
template <bool kConvert>
Result<Json> run_with_config(const McpDeps& deps, http::Request& req, const Json& args) {
  const Json* cfg = arg(args, "config");
  if (!cfg) return make_error("требуется параметр 'config'");
  // Only the file_name argument is put into the configuration. A name that comes with an upload or
  // a server path reaches the run through f.file_name.
  std::string text = mcp_inject_file_name(cfg->dump(), text_arg(args, "file_name"));
  jobopts::ConfigOutcome v = jobopts::parse_and_validate_config(text, deps.settings.validation);
  if (!v.ok()) return make_error("invalid config: " + v.error->msg);
  // Both tools share the sample file limit; convert has no larger one of its own.
  SourcedFile f = mcp_file_source(args, deps.settings.agent.sample_max_file_mb, store_of(deps), deps.settings.agent);
  if (f.error) return make_error(mcp_truncated_hint(args, f.source, *f.error));
  ToolSpan span(kConvert ? "mcp.convert" : "mcp.sample_run");
  auto slot = take_slot(deps, req);
  if (!slot.ok()) return slot.error();
  const std::string rid = new_request_id();
  // Both branches are compiled in each instantiation, so the two runs must keep a common result
  // type.
  auto r = kConvert ? analysis::convert_bytes(deps.settings, rid, f.bytes, v.config, f.file_name)
                    : analysis::sample_bytes(deps.settings, rid, f.bytes, v.config, f.file_name);
  if (!r.ok()) return make_error(mcp_truncated_hint(args, f.source, r.error().message()));
  return r;
}

// Serves job_status (true) and download_url (false). A job id without a matching row is a normal
// answer with status not_found; database trouble is an error.
template <bool kStatusTool>
Result<Json> job_lookup(const McpDeps& deps, http::Request& req, const Json& args) {
  const std::string id = text_arg(args, "job_id");
  if (id.empty()) return make_error("требуется параметр 'job_id'");
  // With an owner clause the row must also belong to the caller, so another user's job looks the
  // same as one that does not exist.
  auto [clause, owner_args] = mcp_owner_clause(req, deps.settings.callers.enabled);
  // Placeholders are bound by position: the job id first, then the owner's id if the clause has
  // one.
  std::vector<db::Value> params{id};
  for (int64_t v : owner_args) params.emplace_back(v);
  auto pool = db::shared_pool();
  if (!pool) return make_error("db error: database unavailable");
  const std::string cols = kStatusTool ? "status, output_path, error_message" : "status";
  // Only fixed text is joined into the statement; the job id and the user id travel as parameters.
  auto row = pool->query_row("SELECT " + cols + " FROM async_jobs WHERE job_id = ?" + clause, params);
  Json r = Json::object();
  if (!row.ok()) {
    // query_row reports an empty result as an error, so that case has to be told apart from a real
    // failure.
    if (!db::is_no_rows(row.error())) return make_error("db error: " + row.error().message());
    r["job_id"] = id;
    r["status"] = "not_found";
    return r;
  }
  const std::string status = row->get_string(0);
  const std::string url = "/api/v1/download/" + id;
  // Column 2 is selected only for job_status, so the template flag must be tested before the error
  // text is read. download_url takes the other branch whatever the status and returns the link
  // beside it.
  if (kStatusTool && status == "failed") {
    r["error"] = row->get_string(2);
  } else {
    r["download_url"] = url;
  }
  r["job_id"] = id;
  r["status"] = status;
  return r;
}

Result<Json> stats(const McpDeps& deps, http::Request&, const Json&) {
  // The steady clock is not moved by changes to the system time, so the uptime cannot jump or run
  // backwards.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - util::process_start());
  Json r = Json::object();
  // A constant: no database or other dependency is probed for it.
  r["healthy"] = true;
  r["mode"] = deps.mode;
  r["uptime_seconds"] = static_cast<int64_t>(up.count());
  r["version"] = build_info::kVersion;
  return r;
}

Result<Json> default_config(const McpDeps& deps, http::Request&, const Json&) {
  return analysis::build_config_default(deps.settings.validation.default_config_path);
}

// Builds the whole table; each entry ties a name and its description to a schema and a handler. An
// argument added to a handler must be added to the schema here too, or clients will not learn of
// it.
std::vector<ToolDef> make_tools() {
  const json fname = prop("string", "имя файла (для определения формата)");
  const json config_prop = prop("object", "job-конфиг (FullJobConfig), x-job-options");
  json expected = prop("array", "ожидаемые целевые колонки (1С) — отчёт о маппинге");
  expected["items"] = json{{"type", "string"}};
  json data = prop("string", "base64-чанк файла (≤12K символов)");
  // Smaller than the 65536 characters the store accepts, to suit clients that cut long strings.
  // 12000 characters decode to 9000 bytes, and 512 such parts make 4608000 bytes, the ~4.6 МБ
  // quoted in the file_upload text.
  data["maxLength"] = 12000;
  const json job_id = prop("string", "идентификатор задачи");
  std::vector<ToolDef> t;
  t.push_back({"default_config",
               "Справочник конфига: шаблон FullJobConfig + описания полей, входных/выходных форматов, плагинов и "
               "системных пресетов (маски дат, float-правила).",
               schema(json::object()), default_config});
  t.push_back(
      {"analyze_file",
       "Анализ образца файла поставщика: возвращает рекомендованный job-конфиг (recommended_config), отчёт детекции "
       "(шапка, типы колонок, выбор листа) и превью данных. Вызывайте перед первым /convert нового файла. Файл: "
       "file_base64 (только файлы ≤~10 КБ — MCP-клиенты режут b64 длиннее ~14K символов), или file_id (большие "
       "файлы: сначала file_upload чанками ≤12K символов base64), или file_path (только при "
       "mcp.allow_file_paths=true). Лимит файла: app.analyze_max_file_mb (по умолчанию 1 МБ).",
       schema({{"file_name", prop("string", "имя файла (для определения формата), например 'order.xlsx' или "
                                            "'ВыгрузкаНоменклатуры.1c_vt'")},
               {"file_base64", file_base64_prop()},
               {"file_id", file_id_prop()},
               {"file_path", file_path_prop()},
               {"write_format", prop("string", "целевой формат вывода: 1c_VT (по умолчанию), xlsx, json, csv, ...")},
               {"expected_columns", expected},
               {"compare_config",
                prop("object", "сохранённый конфиг поставщика (FullJobConfig): сервис прогоняет образец с ним и "
                               "возвращает diff (added/removed колонки) — детекция дрейфа шаблона")},
               {"max_preview_rows", prop("number", "сколько строк превью возвращать (по умолчанию "
                                                   "app.analyze_max_preview_rows; кап — app.analyze_max_rows)")}}),
       analyze_file});
  // The figures in this description are plain text, 512 included. Whoever changes kMaxParts or the
  // chunk length has to change them by hand.
  t.push_back(
      {"file_upload",
       "Загрузка файла чанками — для файлов больше ~10 КБ, которые не помещаются в file_base64. Вызовы "
       "последовательные: первый чанк без file_id (создаёт файл, возвращает file_id), следующие — с ним; на последнем "
       "чанке final=true; затем передайте file_id в analyze_file, sample_run или convert. Лимиты: чанк ≤12K символов "
       "base64 (~9 КБ файла), не больше 512 чанков (~4.6 МБ), общий размер — по лимиту инструмента, который "
       "использует файл (app.analyze_max_file_mb / app.sample_max_file_mb); file_id живёт около часа. На ответ 429 "
       "Too Many Requests подождите ~1 с и повторите (общий лимит шлюза ~10 запросов в секунду с адреса).",
       schema({{"file_id", prop("string", "идентификатор из предыдущего вызова (только для чанков после первого)")},
               {"data", data},
               {"part", prop("number", "номер чанка (1..N), можно в любом порядке")},
               {"final", prop("boolean", "true на последнем чанке")},
               {"file_name", prop("string", "имя файла (для определения формата), например 'order.xlsx' или "
                                            "'data.1c_vt' (только первый чанк)")}}),
       file_upload});
  t.push_back({"validate_config",
               "Валидация job-конфига (x-job-options) без конвертации файла: возвращает нормализованный config_used "
               "или ошибку.",
               schema({{"config", prop("object", "job-конфиг (FullJobConfig)")}}), validate_config});
  // Shared by sample_run and convert, whose handlers are the same template and read the same
  // arguments.
  const json run_props = {{"file_name", fname},         {"file_base64", file_base64_prop()}, {"file_id", file_id_prop()},
                          {"file_path", file_path_prop()}, {"config", config_prop}};
  t.push_back({"sample_run",
               "Прогон на ограниченном образце (не больше app.sample_max_rows строк) с заданным конфигом: возвращает "
               "результат и config_used (реально применённый конфиг). Файл — как в analyze_file (file_base64, "
               "file_id из file_upload или file_path). Лимит файла: app.sample_max_file_mb (по умолчанию 1 МБ).",
               schema(run_props), run_with_config<false>});
  t.push_back({"convert",
               "Полная конвертация небольшого файла (не больше app.sample_max_file_mb) с заданным job-конфигом: "
               "возвращает result.zip (тот же формат, что sync POST /api/v1/convert) в base64 и config_used. Файл — "
               "как в sample_run. Результат ограничен mcp.convert_max_result_mb (по умолчанию 1 МБ); большие файлы — "
               "через async POST /api/v1/convert и инструменты job_status / download_url.",
               schema(run_props), run_with_config<true>});
  t.push_back({"job_status", "Статус async-задачи (job_id из POST /api/v1/convert с mode=async).",
               schema({{"job_id", job_id}}), job_lookup<true>});
  t.push_back({"download_url", "URL для скачивания результата async-задачи.", schema({{"job_id", job_id}}),
               job_lookup<false>});
  t.push_back({"stats", "Статистика шлюза: режим работы, версия и время работы.", schema(json::object()), stats});
  return t;
}

}  // namespace

const std::vector<ToolDef>& mcp_tools() {
  // Built on the first call and kept for the life of the process. Initialization of a local static
  // is thread-safe, so parallel first requests get the same finished table.
  static const std::vector<ToolDef> tools = make_tools();
  return tools;
}

// The text starts with " AND", so it can only follow an existing condition. Without a positive
// user id, or with authentication off, both parts are empty and job_lookup searches by job id
// alone.
std::pair<std::string, std::vector<int64_t>> mcp_owner_clause(const http::Request& req, bool auth_enabled) {
  if (req.ctx.user_id && *req.ctx.user_id > 0 && auth_enabled) return {" AND user_id = ?", {*req.ctx.user_id}};
  return {};
}

// Placeholders are filled by position, so text and arguments must change together. sample_max_rows
// is passed twice, for step 4 and for the closing list of limits. The ~4.6 МБ and the hour of
// file_id life are fixed text and do not follow the settings.
std::string mcp_instructions(const config::Settings::Agent& a) {
  return fmt::format(
      "Сервис конвертирует файлы поставщиков (книги Excel и ODS, CSV, JSON, Parquet) в структурированные данные для "
      "учётных систем и обратно.\n"
      "Таблица значений 1С (\"1c_vt\") читается и пишется в обе стороны, в том числе с выводом в XLSX.\n\n"
      "Рекомендуемый workflow:\n"
      "1. default_config — справочник: шаблон конфига, форматы, плагины, пресеты.\n"
      "2. analyze_file — анализ образца: recommended_config, детекция структуры, превью.\n"
      "3. Адаптируйте конфиг под бизнес-задачу и проверьте его через validate_config.\n"
      "4. sample_run — прогон на образце (до {} строк); в ответе config_used.\n"
      "5. convert — полная конвертация небольшого файла, result.zip в base64. Большие файлы — через async POST "
      "/api/v1/convert и инструменты job_status / download_url.\n\n"
      "Передача файлов:\n"
      "- file_base64 — не больше ~10 КБ файла: MCP-клиенты режут строки base64 длиннее ~14K символов, и файл "
      "приходит усечённым;\n"
      "- file_upload — чанки не больше 12K символов base64 в data, part 1..N в любом порядке, final=true на последнем "
      "чанке; первый чанк без file_id создаёт файл и возвращает file_id, который затем передаётся в analyze_file, "
      "sample_run или convert; файл — не больше {} чанков (~4.6 МБ); file_id живёт около часа;\n"
      "- file_path — путь к файлу на сервере, только при mcp.allow_file_paths=true и только внутри каталога "
      "mcp.file_paths_root.\n\n"
      "Лимиты: файл analyze_file — {} МБ; файл sample_run/convert — {} МБ; результат convert — {} МБ; строк образца: "
      "analyze — {}, sample — {}.",
      a.sample_max_rows, kMaxParts, a.analyze_max_file_mb, a.sample_max_file_mb, a.mcp_convert_max_result_mb,
      a.analyze_max_rows, a.sample_max_rows);
}

}  // namespace gw::mcp
