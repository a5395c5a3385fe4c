/*
 * Hands one conversion to core_execute synchronously and returns its JSON, turning a refusal into
 * an error.
 */
#include "worker/batch.h"

#include "ffi/driver.h"
#include "logging/diag_log.h"

namespace gw::worker {

Result<std::string> run_batch(const std::string& config, const std::string& input_path, const std::string& output_path) {
  constexpr std::string_view kTarget = "gridwell_core::modes::batch";
  diag::info(kTarget, "🚀 Запуск batch обработки: {} → {}", input_path, output_path);
  // Storage is fixed here, because no ServiceConfig reaches this function: zip_result and
  // staging_dir from service.toml do not apply.
  ConvertOptions opts = ConvertOptions::make(config).set_storage(ZipResultMode::Never, std::string(kDefaultStagingDir));
  CoreOutcome r = core_execute(opts, input_path, output_path, nullptr);
  if (r.kind == CoreOutcome::Kind::Refusal) return make_error("Ошибка выполнения core_execute: " + r.json);
  diag::info(kTarget, "📊 Отчет обработки: {}", r.json);
  return r.json;
}

}  // namespace gw::worker
