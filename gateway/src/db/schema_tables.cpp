// Table and index definitions. Dialect fragments are written as {AUTO} (auto key), {TS}
// (timestamp type), {BF} / {BT} (boolean defaulting to false / true) and filled per driver.
#include "db/schema_internal.h"

namespace gw::db {

// Keeps the text of the tables and indexes once, in wording neutral to the database, and turns
// that text into PostgreSQL or SQLite wording. An entry pairs a table name with the body of its
// column list and its indexes; tokens in braces mark the places where the dialects differ, and
// dialect() fills them by driver name. Neither function touches a database, so the results still
// have to be executed by a caller. The definitions declare no foreign keys: a link such as
// tickets.user_id is a plain integer, and the database does not check that the user exists.
const std::vector<TableDef>& table_defs() {
  // Built on the first call and once only, even when threads call together, as C++ guarantees for
  // a local static. Uniqueness is stated in two ways here: inside the column text, as for
  // users.username, or by an index whose flag is true, as for email_outbox.subject_key,
  // reminder_rules (channel, plan_slug), email_templates.kind and converter_backends.url. In the
  // second group duplicates are refused only after the index has been created. Tables without
  // {AUTO} name their own key, so quota_usage holds at most one row per user and ticket_reads one
  // per user and ticket.
  static const std::vector<TableDef> defs = {
      {"logs",
       "request_id TEXT PRIMARY KEY, timestamp {TS}, request_config TEXT, message TEXT, api_key TEXT, "
       "api_token TEXT, user_id INTEGER DEFAULT 0, ip_address TEXT, user_agent TEXT, file_name TEXT, "
       "file_size_mb REAL, status TEXT",
       {{"idx_logs_timestamp", false, "timestamp"}}},
      {"users",
       "id {AUTO}, username TEXT UNIQUE NOT NULL, email TEXT UNIQUE, email_confirmed {BF}, "
       "password_hash TEXT NOT NULL, api_token TEXT UNIQUE, role TEXT NOT NULL DEFAULT 'user', "
       "is_active {BF}, must_change_password {BF}, locale TEXT DEFAULT 'ru', "
       "timezone TEXT DEFAULT 'Europe/Moscow', registered_from_ip TEXT, consent_at {TS}, "
       "policy_version TEXT, max_file_size_mb INTEGER NOT NULL DEFAULT 0, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_users_username", false, "username"},
        {"idx_users_email", false, "email"},
        {"idx_users_api_token", false, "api_token"},
        {"idx_users_role", false, "role"},
        {"idx_users_registered_from_ip", false, "registered_from_ip"}}},
      {"api_keys",
       "key TEXT PRIMARY KEY, name TEXT, is_active {BF}, max_file_size_mb INTEGER DEFAULT 0, "
       "max_requests_per_minute INTEGER DEFAULT 0, user_id INTEGER DEFAULT 0, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_api_keys_active", false, "is_active"}}},
      {"async_jobs",
       "job_id TEXT PRIMARY KEY, status TEXT DEFAULT 'queued' CHECK(status IN ('queued', 'processing', "
       "'completed', 'failed', 'cancelled')), input_path TEXT, output_path TEXT, webhook_url TEXT, "
       "api_key TEXT, api_token TEXT, user_id INTEGER DEFAULT 0, ip_address TEXT, user_agent TEXT, "
       "file_name TEXT, file_size_mb REAL, config TEXT, created_at {TS} DEFAULT CURRENT_TIMESTAMP, "
       "completed_at {TS}, error_message TEXT",
       {{"idx_async_jobs_status", false, "status"}}},
      {"plans",
       "id {AUTO}, name TEXT NOT NULL, slug TEXT UNIQUE NOT NULL, price_cents INTEGER NOT NULL DEFAULT 0, "
       "currency TEXT DEFAULT 'RUB', period TEXT DEFAULT 'month', limits_json TEXT DEFAULT '{}', "
       "features_json TEXT DEFAULT '[]', discount_json TEXT DEFAULT '{}', description TEXT DEFAULT '', "
       "short_description TEXT DEFAULT '', is_featured {BF}, sort_order INTEGER DEFAULT 0, "
       "trial_days INTEGER DEFAULT 0, is_active {BF}, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_plans_slug", false, "slug"}}},
      {"quota_usage",
       "user_id INTEGER PRIMARY KEY, period_start INTEGER NOT NULL DEFAULT 0, files_used INTEGER NOT NULL "
       "DEFAULT 0, updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {}},
      {"subscriptions",
       "id {AUTO}, user_id INTEGER NOT NULL, plan_id INTEGER NOT NULL, status TEXT DEFAULT 'active', "
       "current_period_start {TS}, current_period_end {TS}, balance_cents INTEGER DEFAULT 0, "
       "max_file_size_mb INTEGER DEFAULT 0, max_files_per_month INTEGER DEFAULT 0, "
       "created_at {TS} DEFAULT CURRENT_TIMESTAMP, updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_subscriptions_user", false, "user_id"}, {"idx_subscriptions_period_end", false, "current_period_end"}}},
      {"payments",
       "id {AUTO}, user_id INTEGER NOT NULL, plan_id INTEGER, target_plan_id INTEGER, target_months INTEGER, "
       "amount_cents INTEGER NOT NULL DEFAULT 0, provider TEXT, status TEXT DEFAULT 'pending', external_id TEXT, "
       "description TEXT DEFAULT '', payload TEXT DEFAULT '{}', metadata TEXT DEFAULT '{}', "
       "product_kind TEXT DEFAULT '', product_plan TEXT DEFAULT '', product_external_ref TEXT DEFAULT '', "
       "period_start {TS}, period_end {TS}, period_quota INTEGER DEFAULT 0, period_months INTEGER DEFAULT 0, "
       "sub_before TEXT DEFAULT '', created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_payments_user", false, "user_id"},
        {"idx_payments_external_id", false, "external_id"},
        {"idx_payments_product_ref", false, "product_external_ref"}}},
      {"refund_events",
       "id {AUTO}, kind TEXT NOT NULL DEFAULT 'request', user_id INTEGER NOT NULL DEFAULT 0, "
       "payment_id INTEGER NOT NULL DEFAULT 0, admin_id INTEGER NOT NULL DEFAULT 0, amount_cents INTEGER NOT "
       "NULL DEFAULT 0, method TEXT DEFAULT '', status TEXT NOT NULL DEFAULT 'new', risk_flags TEXT DEFAULT '', "
       "note TEXT DEFAULT '', ip TEXT DEFAULT '', created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_refund_events_user", false, "user_id"}, {"idx_refund_events_payment", false, "payment_id"}}},
      {"billing_receipts",
       "id {AUTO}, user_id INTEGER NOT NULL, kind TEXT NOT NULL DEFAULT 'change', from_plan_id INTEGER DEFAULT 0, "
       "from_plan_name TEXT DEFAULT '', to_plan_id INTEGER DEFAULT 0, to_plan_name TEXT DEFAULT '', "
       "months INTEGER DEFAULT 0, amount_cents INTEGER NOT NULL DEFAULT 0, payment_id INTEGER DEFAULT 0, "
       "quote_json TEXT DEFAULT '{}', created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_billing_receipts_user", false, "user_id"}, {"idx_billing_receipts_created", false, "created_at"}}},
      {"email_confirmations",
       "id {AUTO}, user_id INTEGER NOT NULL, email TEXT NOT NULL, token TEXT UNIQUE NOT NULL, "
       "expires_at {TS} NOT NULL, used {BF}, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_email_confirm_token", false, "token"}, {"idx_email_confirm_user", false, "user_id"}}},
      {"tickets",
       "id {AUTO}, user_id INTEGER NOT NULL, subject TEXT NOT NULL, status TEXT DEFAULT 'new', "
       "priority TEXT DEFAULT 'normal', created_at {TS} DEFAULT CURRENT_TIMESTAMP, updated_at {TS} DEFAULT "
       "CURRENT_TIMESTAMP",
       {{"idx_tickets_user", false, "user_id"},
        {"idx_tickets_status", false, "status"},
        {"idx_tickets_updated", false, "updated_at"}}},
      {"ticket_messages",
       "id {AUTO}, ticket_id INTEGER NOT NULL, user_id INTEGER NOT NULL, message TEXT NOT NULL, is_admin {BF}, "
       "created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_ticket_messages_ticket", false, "ticket_id"}, {"idx_ticket_messages_created", false, "created_at"}}},
      {"site_files",
       "id {AUTO}, user_id INTEGER NOT NULL, stored_name TEXT NOT NULL, rel_path TEXT NOT NULL, ext TEXT NOT NULL, "
       "size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_site_files_user", false, "user_id"},
        {"idx_site_files_sha", false, "user_id, sha256"},
        {"idx_site_files_created", false, "created_at"}}},
      {"analysis_requests",
       "id {AUTO}, user_id INTEGER NOT NULL, ticket_id INTEGER, file_id INTEGER NOT NULL, request_id TEXT DEFAULT '', "
       "category TEXT NOT NULL, expected TEXT NOT NULL, actual TEXT DEFAULT '', comment TEXT DEFAULT '', "
       "config_json TEXT DEFAULT '', output_format TEXT DEFAULT '', mode TEXT DEFAULT 'demo', error_text TEXT "
       "DEFAULT '', plan_slug TEXT DEFAULT '', status TEXT DEFAULT 'new', admin_notes TEXT DEFAULT '', "
       "fixed_by TEXT DEFAULT '', consent_at {TS}, consent_policy_version TEXT DEFAULT '', "
       "created_at {TS} DEFAULT CURRENT_TIMESTAMP, updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_analysis_requests_user", false, "user_id"},
        {"idx_analysis_requests_status", false, "status"},
        {"idx_analysis_requests_created", false, "created_at"},
        {"idx_analysis_requests_ticket", false, "ticket_id"},
        {"idx_analysis_requests_file", false, "file_id"},
        {"idx_analysis_requests_category", false, "category"}}},
      {"ticket_attachments",
       "id {AUTO}, ticket_id INTEGER NOT NULL, file_id INTEGER NOT NULL, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_ticket_attachments_ticket", false, "ticket_id"}, {"idx_ticket_attachments_file", false, "file_id"}}},
      {"pin_codes",
       "id {AUTO}, code TEXT UNIQUE NOT NULL, amount_cents INTEGER NOT NULL, is_used {BF}, user_id INTEGER "
       "DEFAULT 0, used_at {TS}, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_pin_codes_code", false, "code"}}},
      {"ticket_reads",
       "user_id INTEGER NOT NULL, ticket_id INTEGER NOT NULL, last_read_at {TS} DEFAULT CURRENT_TIMESTAMP, "
       "PRIMARY KEY (user_id, ticket_id)",
       {{"idx_ticket_reads_ticket", false, "ticket_id"}}},
      {"notifications",
       "id {AUTO}, user_id INTEGER NOT NULL, type TEXT NOT NULL, title TEXT NOT NULL, message TEXT NOT NULL, "
       "entity_type TEXT, entity_id INTEGER DEFAULT 0, is_read {BF}, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_notifications_user_read", false, "user_id, is_read"},
        {"idx_notifications_created", false, "created_at"},
        {"idx_notifications_entity", false, "entity_type, entity_id"}}},
      {"email_outbox",
       "id {AUTO}, kind TEXT NOT NULL, subject_key TEXT NOT NULL, user_id INTEGER DEFAULT 0, recipient TEXT NOT "
       "NULL, subject TEXT NOT NULL, body TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', attempts "
       "INTEGER NOT NULL DEFAULT 0, last_error TEXT, created_at {TS} DEFAULT CURRENT_TIMESTAMP, sent_at {TS}",
       {{"idx_email_outbox_subject_key", true, "subject_key"}, {"idx_email_outbox_status", false, "status"}}},
      {"reminder_rules",
       "id {AUTO}, channel TEXT NOT NULL, plan_slug TEXT NOT NULL DEFAULT '', days TEXT NOT NULL DEFAULT '', "
       "is_active {BT}, updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_reminder_rules_channel_plan", true, "channel, plan_slug"}}},
      {"email_templates",
       "id {AUTO}, kind TEXT NOT NULL, subject TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
       "updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_email_templates_kind", true, "kind"}}},
      {"notification_runs",
       "id {AUTO}, trigger TEXT NOT NULL DEFAULT 'schedule', scope TEXT NOT NULL DEFAULT 'all', force {BF}, "
       "status TEXT NOT NULL DEFAULT 'running', queued INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT "
       "0, failed INTEGER NOT NULL DEFAULT 0, note TEXT, started_at {TS} DEFAULT CURRENT_TIMESTAMP, finished_at {TS}",
       {{"idx_notification_runs_started", false, "started_at"}}},
      {"audit_log",
       "id {AUTO}, actor_user_id INTEGER NOT NULL, action TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id "
       "INTEGER NOT NULL, metadata TEXT, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_audit_actor", false, "actor_user_id"},
        {"idx_audit_entity", false, "entity_type, entity_id"},
        {"idx_audit_created", false, "created_at"}}},
      {"section_reads",
       "user_id INTEGER NOT NULL, section TEXT NOT NULL, last_read_at {TS} DEFAULT CURRENT_TIMESTAMP, "
       "PRIMARY KEY (user_id, section)",
       {}},
      {"user_converter_backends",
       "id {AUTO}, user_id INTEGER NOT NULL UNIQUE, name TEXT NOT NULL, url TEXT NOT NULL, internal_api_key TEXT "
       "NOT NULL, is_active {BF}, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_user_converter_backends_user", false, "user_id"}}},
      {"converter_backends",
       "id {AUTO}, name TEXT NOT NULL, url TEXT NOT NULL, internal_api_key TEXT NOT NULL DEFAULT '', is_active "
       "{BF}, last_check_at {TS}, last_error TEXT DEFAULT '', created_at {TS} DEFAULT CURRENT_TIMESTAMP, "
       "updated_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_converter_backends_url", true, "url"}}},
      {"user_converter_access",
       "user_id INTEGER NOT NULL, backend_id INTEGER NOT NULL, granted_at {TS} DEFAULT CURRENT_TIMESTAMP, "
       "PRIMARY KEY (user_id, backend_id)",
       {{"idx_user_converter_access_user", false, "user_id"}, {"idx_user_converter_access_backend", false, "backend_id"}}},
      {"security_events",
       "id {AUTO}, kind TEXT NOT NULL, user_id INTEGER DEFAULT 0, job_id TEXT, url TEXT, reason TEXT, client_ip "
       "TEXT, created_at {TS} DEFAULT CURRENT_TIMESTAMP",
       {{"idx_security_events_created", false, "created_at"},
        {"idx_security_events_user", false, "user_id, created_at"},
        {"idx_security_events_kind", false, "kind"}}},
  };
  // The reference stays valid until the program ends, so callers can walk the list without copying
  // it. The column strings still contain their tokens at this point; they are not valid SQL until
  // dialect() has replaced them.
  return defs;
}

// Copies the text from left to right and replaces known tokens on the way. For example "force
// {BF}, note TEXT" becomes "force BOOLEAN DEFAULT false, note TEXT" on PostgreSQL and "force
// BOOLEAN DEFAULT 0, note TEXT" on SQLite. Text without braces comes back unchanged, and empty
// text gives an empty result. There is no error path: a misspelt token stays in the output and
// shows up only when the database rejects the statement.
std::string dialect(const std::string& text, const std::string& driver) {
  // A driver name other than kPostgres selects the SQLite wording; an unknown name is not
  // reported.
  bool pg = driver == kPostgres;
  std::string out;
  // The extra 32 bytes are only a hint that saves reallocations. The users table grows by more on
  // SQLite: 27 characters for {AUTO}, 13 for each of three {BF} and 4 for each of two {TS}, 74
  // together, and the string then simply reallocates.
  out.reserve(text.size() + 32);
  // The loop header does not advance i, because a step is either one character or a whole token.
  // Inserted text goes straight to the output and is not scanned again, so a replacement cannot
  // itself contain a token.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      // Takes the nearest closing brace after the opening one. In "{x{TS}" the first candidate is
      // therefore "x{TS", which matches nothing; its brace and the x are copied, and the scan then
      // finds {TS} by itself.
      size_t end = text.find('}', i);
      // With "{TS}" starting at 10, end is 13 and the length 13 - 10 - 1 = 2 gives "TS". A brace
      // that is never closed yields an empty token, which matches no name below and so falls
      // through to the plain copy.
      std::string tok = end == std::string::npos ? "" : text.substr(i + 1, end - i - 1);
      const char* rep = nullptr;
      // Names must match exactly, in upper case and without spaces. {AUTO} already carries PRIMARY
      // KEY, and {BF} and {BT} already carry a DEFAULT, so a column using them must not add a
      // second one. {TS} is the bare type; a column that wants the current time writes DEFAULT
      // CURRENT_TIMESTAMP after it. A new token needs wording for both drivers here.
      if (tok == "AUTO") rep = pg ? "SERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
      else if (tok == "TS") rep = pg ? "TIMESTAMP" : "DATETIME";
      else if (tok == "BF") rep = pg ? "BOOLEAN DEFAULT false" : "BOOLEAN DEFAULT 0";
      else if (tok == "BT") rep = pg ? "BOOLEAN DEFAULT true" : "BOOLEAN DEFAULT 1";
      if (rep) {
        out += rep;
        // Cannot wrap around: a replacement is found only for a non-empty token, and that implies
        // a closing brace was found. In the example above i moves from 10 to 14, the first
        // character after the token.
        i = end + 1;
        continue;
      }
    }
    // Also reached for a brace that opens no known token, and then copies just that brace. This
    // keeps JSON defaults intact: in "limits_json TEXT DEFAULT '{}'" the token between the braces
    // is empty, so both braces arrive in the SQL unchanged.
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace gw::db
