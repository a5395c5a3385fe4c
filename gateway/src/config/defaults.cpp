// Every setting of the gateway: built-in default, environment bindings and meaning. Keys without a
// default read empty, 0 or false unless configured; the reading code applies its own fallback,
// which the documentation column `shown_default` states.
#include <cstdio>

#include "config/config.h"
#include "config/keys.h"

namespace gw::config {

namespace {

using T = KeyType;
// Keeps the gateway's settings in one table and serves two consumers from it: a Store that needs
// defaults and variable bindings, and a Markdown reference in Russian. make_table builds the rows
// with small value helpers, and key_table runs it once and then hands out the same table.
// register_defaults copies defaults and variable names into the caller's store, while
// keys_markdown formats the same rows through type_name and default_cell. A row may have no
// default, and both paths keep that state apart from an empty, zero or false one.
std::optional<Value> I(int64_t v) { return Value(v); }
// Wraps the literal in std::string so that the variant surely holds its text alternative; under
// older variant conversion rules a bare character pointer could select bool. S("") is a real
// default: is_set then answers true, unlike for a key registered with none. The pointer must not
// be null.
std::optional<Value> S(const char* v) { return Value(std::string(v)); }
// B(false) is not the same as leaving the default out. Once it is registered,
// bool_with_default(key, true) answers false; without it, and with nothing configured, that call
// answers true. A switch whose fallback is true, such as app.analyze_enabled, must therefore not
// get B(false) as a placeholder.
std::optional<Value> B(bool v) { return Value(v); }
std::optional<Value> F(double v) { return Value(v); }
// Marks a row without a built-in default; the row gets a copy of this empty optional. Its
// constructor is constexpr, so it is ready before dynamic initialisation starts, even if a static
// initialiser elsewhere asks for the table.
const std::optional<Value> none;

// Group and row order become the order of sections and lines in the reference. Keys must be
// unique, because the store keeps its defaults in a map with one entry for a key, and they are
// written lower-case and dotted to match the form set_file_values expects.
std::vector<KeyGroup> make_table() {
  // A row gives key, type, default, variable names, meaning and, optionally, a text to show
  // instead of the default. For app.db_dsn the names DATABASE_URL and DB_DSN reach bind_env in
  // that order. Keys such as auth.enabled carry a default, so is_set is true for them in any case;
  // code that must know whether a value was chosen, as the rule for api_keys.enabled demands, has
  // to ask configured() instead.
  return {
      {"Общие настройки, лимиты и пути",
       {
           {"app.temp_dir", T::kText, S("./temp"), {}, "корень рабочих каталогов запросов; создаётся при старте"},
           {"app.db_driver", T::kText, S("sqlite"), {"DB_DRIVER"},
            "база данных: sqlite или postgres; не задан, а `app.db_dsn` — адрес postgres:// или postgresql://, — "
            "выбирается PostgreSQL"},
           {"app.db_path", T::kText, S("./converter.db"), {},
            "файл SQLite, когда `app.db_dsn` пуст; его каталог создаётся при старте"},
           {"app.db_dsn", T::kText, S(""), {"DATABASE_URL", "DB_DSN"},
            "строка подключения; если не пуста, заменяет `app.db_path`"},
           {"app.max_file_size_mb", T::kInteger, I(5), {"APP_MAX_FILE_SIZE_MB"}, "лимит загружаемого файла, МБ"},
           {"app.max_body_size", T::kText, S("100M"), {},
            "лимит загрузки (текст размера), когда `app.max_file_size_mb` меньше 1"},
           {"app.free_max_file_size_mb", T::kInteger, none, {},
            "основа лимита тела любого запроса, МБ", "6 (при значении меньше 1)"},
           {"app.max_uncompressed_size_mb", T::kInteger, I(50), {"APP_MAX_UNCOMPRESSED_SIZE_MB"},
            "лимит распакованного входного файла, МБ"},
           {"app.max_zip_entries", T::kInteger, I(1000), {"APP_MAX_ZIP_ENTRIES"}, "наибольшее число файлов в архиве"},
           {"app.max_parallel_jobs", T::kInteger, I(2), {"APP_MAX_PARALLEL_JOBS"},
            "одновременных конвертаций; меньше 1 — одна"},
           {"app.queue_wait_seconds", T::kInteger, I(3), {"APP_QUEUE_WAIT_SECONDS"},
            "сколько секунд конвертация ждёт свободного слота (затем 429); 0 — 3 секунды, отрицательное — без ожидания"},
           {"app.cleanup_enabled", T::kBoolean, B(true), {}, "удалять рабочий каталог запроса после ответа"},
           {"app.cleanup_delay_ms", T::kInteger, I(1000), {}, "задержка этого удаления, мс; 0 и меньше — сразу"},
           {"app.demo_via_queue", T::kBoolean, B(false), {"APP_DEMO_VIA_QUEUE"},
            "демо-задания конвертации идут через транспорт заданий, когда он есть"},
           {"app.demo_max_file_size_mb", T::kInteger, none, {}, "лимит загрузки демо-конвертации, МБ",
            "1 (не задан или меньше 1)"},
           {"app.default_config_path", T::kText, none, {},
            "каталог файлов предустановок `custom_dates.json` и `custom_floats.json`", "./config/ (если пусто)"},
           {"app.min_free_space_mb", T::kInteger, I(512), {},
            "свободное место под `app.temp_dir`, МБ, ниже которого проверка здоровья запускает внеочередную уборку"},
           {"app.static_dir", T::kText, none, {},
            "каталог, файлы которого отдаются вместо встроенных статических файлов"},
           {"app.telegram_channel_url", T::kText, S(""), {"TELEGRAM_CHANNEL_URL"},
            "адрес Telegram-канала сервиса для тестовой страницы"},
           {"app.version", T::kText, none, {}, "версия в атрибутах ресурса трассировки"},
           {"app.debug", T::kBoolean, none, {}, "строки памяти [MEM] вокруг каждого запроса", "false"},
       }},
      {"Хранение, уборка и журнал запросов",
       {
           {"app.retention_days", T::kInteger, I(30), {},
            "срок хранения в днях там, где более частный срок меньше 1"},
           {"app.retention_logs_days", T::kInteger, none, {"APP_RETENTION_LOGS_DAYS"},
            "сколько дней хранятся строки журнала запросов; меньше 1 — `app.retention_days`",
            "90 при `app.anonymize_logs`, иначе 0"},
           {"app.retention_async_jobs_days", T::kInteger, I(0), {},
            "сколько дней хранятся завершённые async-задания; меньше 1 — `app.retention_days`"},
           {"app.retention_security_logs_days", T::kInteger, none, {},
            "через сколько дней обезличиваются адреса клиентов в строках событий возврата", "30 (при значении меньше 1)"},
           {"app.archive_enabled", T::kBoolean, B(false), {}, "перед удалением записывать старые строки журнала в архив"},
           {"app.archive_path", T::kText, S("./archives"), {}, "каталог архивных файлов"},
           {"app.cleanup_batch_size", T::kInteger, I(10000), {}, "строк, удаляемых за один шаг уборки"},
           {"async_jobs.cleanup.enabled", T::kBoolean, none, {}, "ежечасная очистка завершённых async-заданий",
            "false"},
           {"async_jobs.cleanup.retention_days", T::kInteger, none, {},
            "возраст в днях async-заданий, которые удаляет эта очистка",
            "`app.retention_async_jobs_days`, затем 30 (при значении меньше 1)"},
           {"app.anonymize_logs", T::kBoolean, B(false), {"APP_ANONYMIZE_LOGS"},
            "обезличивать персональные данные в журнале запросов"},
           {"app.log_queue_size", T::kInteger, none, {}, "ёмкость очереди записи журнала запросов",
            "1024 (при значении меньше 1)"},
       }},
      {"Приём запросов, журнал, сессии и профилирование",
       {
           {"server.host", T::kText, S(""), {"SERVER_HOST"},
            "адрес прослушивания; пусто — все интерфейсы; имя слушается на всех своих адресах "
            "(localhost — 127.0.0.1 и ::1)"},
           {"server.port", T::kText, S("11878"), {"SERVER_PORT"}, "порт прослушивания"},
           {"server.log_file", T::kText, S(""), {},
            "файл журнала; пусто — только стандартный вывод; его каталог создаётся при старте"},
           {"server.log_max_size_mb", T::kInteger, I(10), {}, "размер файла журнала, МБ, при котором он ротируется"},
           {"server.log_max_backups", T::kInteger, I(5), {}, "сколько старых файлов журнала хранить"},
           // A request body must arrive whole within this time and, after its first seconds, at this
           // average rate at least (0: no minimum); else the request is answered 408.
           {"server.body_timeout_seconds", T::kInteger, I(900), {"SERVER_BODY_TIMEOUT_SECONDS"},
            "срок получения всего тела запроса, секунд (иначе 408)"},
           {"server.body_min_rate_bytes", T::kInteger, I(1024), {"SERVER_BODY_MIN_RATE_BYTES"},
            "наименьшая средняя скорость получения тела, байт в секунду; 0 — без минимума"},
           {"server.session_secret", T::kText, S(""), {"SESSION_SECRET"},
            "ключ подписи cookie сессий; непустое значение включает защиту от CSRF"},
           {"server.session_secure", T::kBoolean, B(false), {}, "cookie сессии и CSRF с атрибутом Secure"},
           {"server.use_tls", T::kBoolean, B(false), {},
            "сервис доступен по HTTPS: Secure cookie, заголовок Strict-Transport-Security, https в ссылках"},
           {"server.public_url", T::kText, S(""), {}, "внешний адрес сервиса для канонических ссылок"},
           {"server.enable_pprof", T::kBoolean, none, {},
            "запустить слушатель профилирования (только localhost: 127.0.0.1 и ::1)", "false"},
           {"server.pprof_port", T::kText, none, {}, "порт слушателя профилирования", "6060 (если пусто)"},
       }},
      {"Пул соединений с базой",
       {
           {"db.max_open_conns", T::kInteger, I(25), {}, "наибольшее число открытых соединений PostgreSQL"},
           {"db.max_idle_conns", T::kInteger, I(5), {}, "наибольшее число простаивающих соединений PostgreSQL"},
           {"db.conn_max_lifetime_minutes", T::kInteger, I(30), {},
            "через сколько минут соединение заменяется (обе базы); 0 и меньше — никогда"},
       }},
      {"Безопасность и доступ",
       {
           {"security.rate_limiter_enabled", T::kBoolean, B(true), {"SECURITY_RATE_LIMITER_ENABLED"},
            "ограничение частоты запросов с одного адреса"},
           {"security.rate_limit_requests_per_second", T::kFloat, F(10.0), {"SECURITY_RATE_LIMIT_RPS"},
            "его частота, запросов в секунду"},
           {"security.rate_limit_burst", T::kInteger, I(30), {"SECURITY_RATE_LIMIT_BURST"}, "его запас запросов"},
           {"security.csrf_secret", T::kText, S(""), {"SECURITY_CSRF_SECRET"},
            "непустое значение (или `server.session_secret`) включает защиту от CSRF"},
           {"security.detailed_health_public", T::kBoolean, B(false), {"SECURITY_DETAILED_HEALTH_PUBLIC"},
            "подробный отчёт о здоровье получает любой клиент"},
           {"security.hsts_max_age", T::kInteger, I(31536000), {"SECURITY_HSTS_MAX_AGE"},
            "max-age заголовка Strict-Transport-Security при `server.use_tls`; меньше 1 — 31536000"},
           {"security.hsts_max_age_seconds", T::kInteger, none, {},
            "больше 0: заголовок Strict-Transport-Security с этим max-age на каждом ответе", "0"},
           {"security.hsts_exclude_subdomains", T::kBoolean, none, {}, "этот заголовок без includeSubDomains", "false"},
           {"security.internal_api_key_required", T::kBoolean, B(false), {"SECURITY_INTERNAL_API_KEY_REQUIRED"},
            "внутренние маршруты требуют ещё и заголовок `X-Internal-Key`"},
           {"security.trusted_proxies", T::kText, none, {"SECURITY_TRUSTED_PROXIES"},
            "адреса и сети через запятую, чьим заголовкам X-Forwarded-For верить"},
           {"auth.enabled", T::kBoolean, B(false), {"AUTH_ENABLED"}, "клиенты API предъявляют API-токен пользователя"},
           {"api_keys.enabled", T::kBoolean, B(false), {"API_KEYS_ENABLED"},
            "старое имя `auth.enabled`; действует, только если `auth.enabled` нигде не задан"},
           {"auth.initial_admin_password", T::kText, none, {},
            "пароль учётной записи администратора, создаваемой, когда пользователей нет; пусто — не создаётся"},
           {"auth.internal_subnet", T::kText, none, {}, "сеть внутренних клиентов",
            "`api_keys.internal_subnet`, затем 127.0.0.1/8"},
           {"api_keys.internal_subnet", T::kText, none, {}, "старое имя `auth.internal_subnet`"},
           {"converter.internal_api_key", T::kText, S(""),
            {"GATEWAY_CONVERTER_INTERNAL_API_KEY", "CONVERTER_INTERNAL_API_KEY"},
            "общий внутренний ключ: принимается в `X-Internal-Key` от внутренних клиентов и передаётся "
            "удалённому конвертеру"},
           {"webhook.allow_local", T::kBoolean, B(false), {}, "адрес вебхука может указывать на этот же хост"},
           {"demo.max_attempts_per_minute", T::kInteger, I(10), {"DEMO_MAX_ATTEMPTS_PER_MINUTE"},
            "демо-запросов с адреса за окно; меньше 1 — 10"},
           {"demo.window_minutes", T::kInteger, I(1), {"DEMO_WINDOW_MINUTES"}, "длина окна, минут; меньше 1 — 1"},
       }},
      {"Удалённый конвертер, очереди заданий и слежение за воркерами",
       {
           {"converter.url", T::kText, S(""), {"GATEWAY_CONVERTER_URL", "CONVERTER_URL"},
            "адрес удалённого конвертера; пусто — нет"},
           {"converter.timeout_sec", T::kInteger, I(65), {"GATEWAY_CONVERTER_TIMEOUT_SEC", "CONVERTER_TIMEOUT_SEC"},
            "предельное время вызова удалённого конвертера, секунд"},
           {"transport.type", T::kText, none, {"TRANSPORT_TYPE"},
            "транспорт заданий: redis или rabbitmq; не задан — redis, если задан `redis.url`"},
           {"transport.rabbitmq.url", T::kText, none, {"RABBITMQ_URL"}, "адрес брокера RabbitMQ; пароль в журнале скрыт"},
           {"redis.url", T::kText, none, {"REDIS_URL"}, "адрес Redis (очереди при type=redis, статистика очереди)"},
           // Queue names and waits shared with the workers. Without these defaults a configured
           // transport would route to unnamed queues and a synchronous job would time out at once.
           {"redis.queue_sync", T::kText, S("excel:in:sync"), {"REDIS_QUEUE_SYNC"},
            "очередь синхронных заданий; она же с суффиксом \":heartbeat\" — записи присутствия воркеров"},
           {"redis.queue_in", T::kText, S("excel:in"), {"REDIS_QUEUE_IN"}, "очередь заданий конвертации"},
           {"redis.queue_out", T::kText, S("excel:out"), {"REDIS_QUEUE_OUT"}, "очередь готовых результатов"},
           {"redis.queue_dlq", T::kText, S("excel:dlq"), {"REDIS_QUEUE_DLQ"}, "очередь недоставленных заданий"},
           {"redis.queue_pending", T::kText, S("excel:pending"), {"REDIS_QUEUE_PENDING"},
            "очередь заданий в обработке"},
           {"redis.priority_queues", T::kText, S("excel:in:sync,excel:in:high,excel:in:medium,excel:in:low"),
            {"REDIS_PRIORITY_QUEUES"}, "очереди по размеру входного файла, через запятую"},
           {"redis.reply_prefix", T::kText, S("excel:resp:"), {"REDIS_REPLY_PREFIX"},
            "очередь ответа синхронного задания: префикс и id задания"},
           {"redis.sync_timeout_sec", T::kInteger, I(65), {"REDIS_SYNC_TIMEOUT_SEC"},
            "сколько секунд синхронный запрос ждёт ответа воркера; отрицательное — 0"},
           {"redis.priority_thresholds_mb.high", T::kInteger, none, {},
            "наибольший входной файл, МБ, для очереди высокого приоритета", "5 (при значении меньше 1)"},
           {"redis.priority_thresholds_mb.medium", T::kInteger, none, {},
            "наибольший входной файл, МБ, для очереди среднего приоритета", "15 (при значении меньше 1)"},
           {"redis.priority_thresholds_mb.low", T::kInteger, none, {},
            "наибольший входной файл, МБ, для очереди низкого приоритета", "35 (при значении меньше 1)"},
           {"redis.overload_check_enabled", T::kBoolean, B(true), {"REDIS_OVERLOAD_CHECK_ENABLED"},
            "отказ (503) заданиям в перегруженную очередь"},
           {"redis.overload_eta_seconds", T::kInteger, I(60), {"REDIS_OVERLOAD_ETA_SECONDS"},
            "оценка ожидания в очереди, секунд, выше которой задания отклоняются; меньше 1 — 60"},
           {"redis.overload_slots", T::kInteger, I(4), {"REDIS_OVERLOAD_SLOTS"},
            "слотов воркеров в этой оценке, когда их число неизвестно; меньше 1 — 4"},
           {"app.worker_watch_enabled", T::kBoolean, B(true), {"APP_WORKER_WATCH_ENABLED"},
            "следить за записями присутствия воркеров; без воркера синхронные задания получают 503 WORKER_NOT_SEEN"},
           {"app.worker_watch_timeout_sec", T::kInteger, I(45), {"APP_WORKER_WATCH_TIMEOUT_SEC"},
            "через сколько секунд без записи воркер считается ушедшим; меньше 1 — 45"},
           {"app.worker_watch_grace_sec", T::kInteger, I(90), {"APP_WORKER_WATCH_GRACE_SEC"},
            "сколько секунд после старта воркер ещё не ожидается; меньше 1 — 90"},
           {"app.worker_watch_interval_sec", T::kInteger, I(10), {"APP_WORKER_WATCH_INTERVAL_SEC"},
            "секунд между проверками; меньше 1 — 10"},
           // File exchange with a remote converter: "file" selects it; poll and wait are ours.
           {"exchange.mode", T::kText, S("redis"), {"EXCHANGE_MODE"},
            "file — обмен с удалённым конвертером через каталоги"},
           {"exchange.in_dir", T::kText, S("./file_data/exchange/in"), {"EXCHANGE_IN_DIR"},
            "каталог входящих заданий обмена"},
           {"exchange.out_dir", T::kText, S("./file_data/exchange/out"), {"EXCHANGE_OUT_DIR"},
            "каталог готовых архивов обмена"},
           {"exchange.poll_interval_ms", T::kInteger, I(500), {"EXCHANGE_POLL_INTERVAL_MS"},
            "частота проверки готового архива, мс"},
           {"exchange.timeout_sec", T::kInteger, I(300), {"EXCHANGE_TIMEOUT_SEC"},
            "предельное ожидание архива, секунд"},
       }},
      {"Трассировка и исходящая почта",
       {
           {"tracing.enabled", T::kBoolean, B(false), {"TRACING_ENABLED"}, "выгружать спаны трассировки"},
           {"tracing.otlp_endpoint", T::kText, S("localhost:4317"), {"TRACING_OTLP_ENDPOINT"},
            "адрес сборщика OTLP/gRPC"},
           {"tracing.service_name", T::kText, S("gridwell-gateway"), {"TRACING_SERVICE_NAME"},
            "имя сервиса в трассировке; пусто — значение по умолчанию"},
           {"smtp.host", T::kText, S(""), {"SMTP_HOST", "SMTP_SERVER"}, "почтовый сервер исходящей почты"},
           {"smtp.port", T::kInteger, I(465), {"SMTP_PORT"}, "его порт"},
           {"smtp.username", T::kText, S(""), {"SMTP_USERNAME"}, "имя пользователя почтового сервера"},
           {"smtp.password", T::kText, S(""), {"SMTP_PASSWORD"}, "пароль почтового сервера"},
           {"smtp.from", T::kText, S("no-reply@gridwell.app"), {"FROM_EMAIL"}, "адрес отправителя"},
           {"smtp.insecure_skip_verify", T::kBoolean, B(false), {}, "принимать сертификат почтового сервера без проверки"},
           {"smtp.timeout", T::kDuration, S("3s"), {"SMTP_TIMEOUT"}, "предельное время обмена с почтовым сервером"},
       }},
      {"Анализ файлов, пробный запуск и MCP",
       {
           {"app.analyze_enabled", T::kBoolean, none, {"ANALYZE_ENABLED"},
            "маршруты анализа, пробного запуска и шаблона конфигурации доступны", "true (не задан)"},
           {"app.analyze_max_file_mb", T::kInteger, none, {"ANALYZE_MAX_FILE_MB"}, "лимит загрузки анализа, МБ",
            "1 (при значении меньше 1)"},
           {"app.analyze_max_rows", T::kInteger, none, {"ANALYZE_MAX_ROWS"}, "строк, читаемых анализом",
            "200 (при значении меньше 1)"},
           {"app.analyze_max_preview_rows", T::kInteger, none, {"ANALYZE_MAX_PREVIEW_ROWS"},
            "строк предпросмотра анализа", "10 (при значении меньше 1)"},
           {"app.analyze_max_parallel", T::kInteger, none, {"ANALYZE_MAX_PARALLEL"}, "одновременных анализов",
            "2 (при значении меньше 1)"},
           {"app.analyze_rate_limit_per_min", T::kInteger, none, {}, "запросов анализа в минуту с одного клиента",
            "30 (при значении меньше 1)"},
           {"app.sample_max_file_mb", T::kInteger, none, {}, "лимит загрузки пробного запуска, МБ",
            "1 (при значении меньше 1)"},
           {"app.sample_max_rows", T::kInteger, none, {}, "строк, читаемых пробным запуском",
            "100 (при значении меньше 1)"},
           {"app.sample_max_preview_rows", T::kInteger, none, {}, "строк предпросмотра пробного запуска",
            "10 (при значении меньше 1)"},
           {"app.sample_max_parallel", T::kInteger, none, {}, "одновременных пробных запусков",
            "2 (при значении меньше 1)"},
           {"app.sample_rate_limit_per_min", T::kInteger, none, {}, "пробных запусков в минуту с одного клиента",
            "30 (при значении меньше 1)"},
           {"mcp.enabled", T::kBoolean, none, {"MCP_ENABLED"}, "конечная точка MCP зарегистрирована и отвечает",
            "false"},
           {"mcp.allow_file_paths", T::kBoolean, none, {}, "инструменты MCP могут называть файлы на диске сервера",
            "false"},
           {"mcp.file_paths_root", T::kText, none, {}, "каталог, которым ограничены такие пути"},
           {"mcp.convert_max_result_mb", T::kInteger, none, {}, "наибольший результат конвертации MCP, МБ",
            "1 (при значении меньше 1)"},
           {"mcp.upload_ttl_minutes", T::kInteger, none, {}, "сколько минут хранится загрузка, присланная частями",
            "60 (при значении меньше 1)"},
       }},
  };
}

// The switch has no default branch, so a compiler with enum warnings on can point out a new
// KeyType that lacks its word here; a value outside the enumerators gives an empty cell. The type
// is only a label in this code: register_defaults does not pass it on, so it has to be kept in
// step by hand with the helper that makes the default.
const char* type_name(KeyType t) {
  switch (t) {
    case KeyType::kText: return "текст";
    case KeyType::kInteger: return "целое";
    case KeyType::kFloat: return "число";
    case KeyType::kBoolean: return "логическое";
    // Value has no duration alternative, so such a default is written with S and stays text. For
    // smtp.timeout the string 3s is stored, and get_duration converts it when the setting is read.
    case KeyType::kDuration: return "длительность";
  }
  return "";
}

// Picks the default column's text, and the order of the tests decides the result: a hand-written
// text wins, then a missing default gives a dash, and only then is the stored value examined. So
// app.free_max_file_size_mb shows its text about 6, app.version a dash and app.temp_dir its path
// in backquotes.
std::string default_cell(const KeyInfo& k) {
  // A null pointer means the row has no such text. The rows that have one register no default: the
  // text describes a fallback applied by the reading code, for example 6060 for server.pprof_port.
  // Nothing compares the two, so changing that fallback means changing this text as well.
  if (k.shown_default) return k.shown_default;
  // Must stay ahead of the lines below, which dereference the optional; doing that on an empty one
  // is undefined behaviour.
  if (!k.def) return "—";
  // get_if returns null when the variant holds another alternative, so test and access are one
  // step and nothing throws. An empty text needs its own form, because two backquotes with nothing
  // between them make no code span in Markdown: server.host shows a pair of quotes,
  // app.archive_path shows ./archives in backquotes.
  if (const auto* s = std::get_if<std::string>(&*k.def)) return s->empty() ? "\"\"" : "`" + *s + "`";
  if (const auto* d = std::get_if<double>(&*k.def)) {
    char buf[32];
    // %g drops trailing zeros, so 10.0 becomes 10, and keeps six significant digits, so 1234567.0
    // would show as 1.23457e+06. Results of that precision fit well within 32 characters. The
    // return below copies them into a std::string before the buffer goes out of scope.
    std::snprintf(buf, sizeof buf, "%g", *d);
    return buf;
  }
  // Only integers and booleans get here, since texts and doubles have returned above. With a Value
  // argument this is the to_string of this namespace; std::to_string has no overload for a
  // variant.
  return to_string(*k.def);
}

}  // namespace

const std::vector<KeyGroup>& key_table() {
  // The first call builds the table, and threads that arrive meanwhile wait for it, as the
  // language guarantees for a local static. The vector is made with new and not deleted, so no
  // destructor runs at exit and the returned reference stays valid for the rest of the process.
  // Being const, it can be read from several threads without a lock.
  static const auto* table = new std::vector<KeyGroup>(make_table());
  return *table;
}

// Works from key_table and not from a Store, so it shows the built-in values whatever the
// configuration file or the environment says, and it can be called without init_config.
std::string keys_markdown() {
  std::string out;
  for (const auto& g : key_table()) {
    // Table rows end with one newline, so the one in front of the heading leaves a blank line
    // after the previous table. The result as a whole therefore begins with an empty line.
    out += "\n## " + std::string(g.title) + "\n\n";
    // These lines fix five columns, and the row built below must supply its cells in the same
    // order. To add a column, change the titles, the dashes and the row together: Markdown does
    // not recognise a table whose title and dash lines differ in cell count.
    out += "| Ключ | Тип | По умолчанию | Переменные окружения | Смысл |\n|---|---|---|---|---|\n";
    for (const auto& k : g.keys) {
      std::string env;
      // The test sees env as it was before the append, so the first name gets no comma. For
      // smtp.host the text is first SMTP_HOST in backquotes, then gains a comma and SMTP_SERVER in
      // backquotes. A key without variables leaves env empty, which the row below shows as a dash.
      for (const auto& e : k.env) env += (env.empty() ? "`" : ", `") + e + "`";
      // For server.port the cells are server.port, текст, 11878, SERVER_PORT and порт
      // прослушивания. Nothing is escaped here, so titles aside, no text in the table may contain
      // a vertical bar or a line break; either would split the row.
      out += "| `" + std::string(k.key) + "` | " + type_name(k.type) + " | " + default_cell(k) + " | " +
             (env.empty() ? "—" : env) + " | " + k.meaning + " |\n";
    }
  }
  return out;
}

// Fills only the two lowest-level parts of the store, defaults and bindings; no variable or file
// is read here. set_default and bind_env take their values by copy, so the shared table stays
// intact for later calls and for keys_markdown, and several stores can be filled from it.
void register_defaults(Store& s) {
  for (const auto& g : key_table()) {
    for (const auto& k : g.keys) {
      // Skipping a missing default avoids reading an empty optional and keeps the key unset.
      // Registering a zero or empty value instead would make is_set true and hide that nobody gave
      // the setting, so a reader that falls back only on an unset key would stop doing so.
      if (k.def) s.set_default(k.key, *k.def);
      // Independent of the line above: transport.type has a variable but no default, app.temp_dir
      // a default but no variable, and app.version neither. A key with no names here gets no
      // binding, so only the configuration file can override its default.
      if (!k.env.empty()) s.bind_env(k.key, k.env);
    }
  }
}

}  // namespace gw::config
