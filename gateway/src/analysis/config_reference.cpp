/*
 * Builds one JSON document out of two parts: a job configuration filled with defaults and written
 * by the jobopts serializer, and a reference of accepted values. The format lists and presets come
 * from jobopts, while the descriptions and step examples are fixed text here. The presets must be
 * loaded before the date formats and number rules are read. The reference has sorted keys; the
 * template keeps the serializer's order.
 */
#include "analysis/config_reference.h"

#include <algorithm>

#include "base/text/strings.h"
#include "jobopts/job_config.h"
#include "jobopts/job_validate.h"

namespace gw::analysis {

namespace {

using nlohmann::json;  // sorted keys: every object of the reference is a key-value map

json step(const char* description, json example) { return json{{"description", description}, {"example", example}}; }

// Each example is one whole step with exactly one category key, ready to go into a plugin's steps
// array; a new step needs the same shape.
json plugin_catalogue() {
  json steps = json::object();
  steps["aggregate"] = step(
      "группировка и агрегация: by — колонки группировки, agg — массив строк вида \"sum(x) as y\" "
      "(sum/avg/min/max/median/count/first/last)",
      {{"aggregate", {{"by", {"category"}}, {"agg", {"sum(amount) as total", "count(*) as n"}}}}});
  steps["filter"] = step("фильтр строк (выражение над колонками)", {{"filter", {{"where", "amount > 20"}}}});
  steps["limit"] = step(
      "первые n строк (альтернатива без плагина: read.max_read_rows — применяется на этапе чтения)",
      {{"limit", {{"n", 100}}}});
  steps["select"] = step("выбор набора колонок (порядок = порядок в выводе)",
                         {{"select", {{"columns", {"Товар", "Количество", "Цена"}}}}});
  steps["sort"] = step("сортировка строк (by — массив колонок, desc — по убыванию)",
                       {{"sort", {{"by", {"amount"}}, {"desc", true}}}});
  // nlohmann json reads a braced list as an object when every element is a pair led by a string,
  // otherwise as an array: rename becomes an object, drop an array of one name. json::array makes
  // the lists of objects arrays whatever their contents.
  steps["transform"] = step(
      "преобразование колонок: assign — новая колонка по выражению, drop — удалить, rename — переименовать, "
      "cast — тип, fill — заполнить пустые (любой подмножество полей)",
      {{"transform",
        {{"assign", json::array({{{"as", "total"}, {"expr", "qty * price"}}})},
         {"drop", {"не Нужная"}},
         {"rename", {{"СтароеИмя", "НовоеИмя"}}},
         {"cast", json::array({{{"col", "qty"}, {"to", "Int64"}}})},
         {"fill", json::array({{{"col", "note"}, {"value", ""}}})}}}});

  // The modules come as one text; splitting and sorting them gives the same list order whatever
  // order they are named in.
  std::vector<std::string> modules;
  for (auto& m : str::fields(jobopts::available_plugin_modules())) modules.push_back(m);
  std::sort(modules.begin(), modules.end());

  json p = json::object();
  p["available_plugins"] = modules;
  p["example"] = {{"plugins", json::array({{{"name", "transform"}, {"steps", json::array({{{"limit", {{"n", 100}}}}})}}})}};
  p["steps"] = std::move(steps);
  p["structure"] =
      "plugins — секция ВЕРХНЕГО уровня конфига (НЕ внутри transform): массив объектов {\"name\": \"<модуль из "
      "available_plugins>\", \"steps\": […]} (обычно один плагин); name — это модуль-плагин из реестра (сейчас только "
      "transform), а НЕ произвольная метка; каждый шаг — объект с РОВНО ОДНОЙ категорией: {\"<категория>\": "
      "{параметры}}";
  return p;
}

}  // namespace

nlohmann::ordered_json build_config_default(const std::string& presets_root) {
  jobopts::load_validator_presets(presets_root);
  std::vector<std::string> formats = jobopts::write_formats();
  std::sort(formats.begin(), formats.end());

  jobopts::FullJobConfig c;
  c.job.mode = "sync";
  c.job.debug = false;
  c.input.compression = "none";
  c.input.file_name = "data.xlsx";
  c.read.sheet_ids = std::vector<int64_t>{0};
  c.read.format = "xlsx";
  c.read.skip_empty_rows = true;
  c.read.data_start_row = 0;
  c.transform.sanitize_column_names = true;
  c.transform.float_decimal_separator = ".";
  c.transform.auto_detect = true;
  c.write.format = "1c_VT";
  // plugins holds JSON as text, so an empty list is the text of an empty array.
  c.plugins = "[]";

  json ref = json::object();
  ref["available_formats"] = formats;
  ref["column_type_codes"] = {{"unknown", 0}, {"string", 1}, {"number", 2}, {"date", 3}, {"boolean", 4}};
  const auto& dates = jobopts::preset_date_formats();
  // No presets gives null rather than an empty list, so readers must accept both types.
  ref["date_formats"] = dates.empty() ? json(nullptr) : json(dates);
  const auto& floats = jobopts::preset_float_rules();
  ref["float_rules"] = floats.empty() ? json(nullptr) : json(floats);
  ref["input_formats"] = jobopts::read_formats();
  ref["job_modes"] = {"sync", "async", "demo", "webhook"};
  ref["notes"] = {
      "recommended_config из /analyze — готовый x-job-options для /convert",
      "для нового файла поставщика: сначала /analyze на образце (<= лимита), потом /convert на полном файле",
      "если поставщик поменял шаблон: /analyze с compare_config — diff придёт в ответе (added/removed колонки)",
      "sample проверяет ваш конфиг на образце и возвращает config_used — конфиг, реально применённый",
      "plugins — секция верхнего уровня, НЕ внутри transform: "
      "{\"plugins\":[{\"name\":\"transform\",\"steps\":[{\"transform\":{...}}]}]}; name — модуль из available_plugins "
      "(неизвестный модуль = ошибка unknown plugin)"};
  ref["plugins"] = plugin_catalogue();
  // The same sorted list as available_formats, offered under a second key.
  ref["write_formats"] = formats;

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["config_template"] = nlohmann::ordered_json::parse(jobopts::serialize_job_config(c));
  // Going through text moves the sorted reference into the insertion-ordered type: the parser adds
  // the keys in the order it meets them.
  doc["reference"] = nlohmann::ordered_json::parse(ref.dump());
  return doc;
}

}  // namespace gw::analysis
