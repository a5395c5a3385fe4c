/*
 * Builds the mail settings record by copying each smtp.* value out of the shared configuration, so
 * a later configuration change does not reach an existing record.
 */
#include "mailer/mailer.h"

#include "config/config.h"

namespace gw::mailer {

Service new_service() {
  const auto& c = config::cfg();
  Service s;
  s.host = c.get_string("smtp.host");
  s.port = c.get_int("smtp.port");
  s.username = c.get_string("smtp.username");
  s.password = c.get_string("smtp.password");
  s.from = c.get_string("smtp.from");
  s.insecure_skip_verify = c.get_bool("smtp.insecure_skip_verify");
  s.timeout = c.get_duration("smtp.timeout");
  return s;
}

}  // namespace gw::mailer
