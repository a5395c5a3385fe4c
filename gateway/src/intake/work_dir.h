// The work directory of one conversion request: `<temporary root>/<request id>` with `out` (packed
// into the archive) and `out/data` (the converter's output directory) inside, made with mode 0750.
// The owner removes it when it goes away, by the rule it was made with: a conversion's directory
// after a failure (only while app.cleanup_enabled is on, with the request-id log lines), a demo or
// agent run's always. keep() hands the directory on (to a delayed removal, a queue worker or
// housekeeping). Move-only; not thread-safe.
#pragma once

#include <string>

#include "base/result.h"
#include "intake/limits.h"

namespace gw::intake {

class WorkDir {
 public:
  enum class Removal {
    kAfterError,  // the convert endpoint: obeys app.cleanup_enabled
    kAlways,      // demo and agent runs: removed on every way out
  };

  WorkDir() = default;
  ~WorkDir();
  WorkDir(WorkDir&& o) noexcept;
  WorkDir& operator=(WorkDir&& o) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Errors carry the file system's text; nothing is left behind then. `log_tag` names the owner in
  // the failure line of a kAlways removal ("[demo] failed to remove workdir …").
  // The directory lies below settings.temp_root; settings.cleanup_enabled rules kAfterError.
  static Result<WorkDir> create(const IntakeSettings& settings, const std::string& request_id, Removal removal,
                                std::string log_tag = "");

  const std::string& dir() const { return dir_; }
  const std::string& out() const { return out_; }
  const std::string& data() const { return data_; }
  // The directory is no longer removed by this owner.
  void keep() { kept_ = true; }

 private:
  void remove();
  std::string request_id_, dir_, out_, data_, log_tag_;
  Removal removal_ = Removal::kAlways;
  bool cleanup_enabled_ = true;
  bool kept_ = true;  // an empty owner removes nothing
};

}  // namespace gw::intake
