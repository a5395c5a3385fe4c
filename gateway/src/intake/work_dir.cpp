// The RAII owner of a request's work directory.
#include "intake/work_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "intake/intake.h"
#include "intake/workdir_cleanup.h"
#include "util/log.h"

namespace gw::intake {

namespace fs = std::filesystem;

// Creates, moves and deletes one directory tree on disk, with kept_ deciding whether this object
// still has to delete it. create() switches removal on before it touches the disk, so each later
// early return cleans up through the destructor. Move assignment and the destructor both go
// through remove(), which acts at most once per tree.
WorkDir::~WorkDir() { remove(); }

WorkDir::WorkDir(WorkDir&& o) noexcept
    : request_id_(std::move(o.request_id_)),
      dir_(std::move(o.dir_)),
      out_(std::move(o.out_)),
      data_(std::move(o.data_)),
      log_tag_(std::move(o.log_tag_)),
      removal_(o.removal_),
      cleanup_enabled_(o.cleanup_enabled_),
      kept_(o.kept_) {
  // A moved-from string need not be empty, so this flag is what stops the source from deleting the
  // tree too.
  o.kept_ = true;
}

WorkDir& WorkDir::operator=(WorkDir&& o) noexcept {
  if (this != &o) {
    // The current tree must go first, as its path is overwritten next.
    remove();
    request_id_ = std::move(o.request_id_);
    dir_ = std::move(o.dir_);
    out_ = std::move(o.out_);
    data_ = std::move(o.data_);
    log_tag_ = std::move(o.log_tag_);
    removal_ = o.removal_;
    cleanup_enabled_ = o.cleanup_enabled_;
    kept_ = o.kept_;
    o.kept_ = true;
  }
  return *this;
}

void WorkDir::remove() {
  if (kept_ || dir_.empty()) return;
  // Set before the attempt, so a failed removal is not tried again.
  kept_ = true;
  if (removal_ == Removal::kAfterError) {
    remove_work_dir_after_error(request_id_, dir_, cleanup_enabled_);
    return;
  }
  // The error_code form reports file system errors without throwing, which matters in a
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) log::printf("[{}] failed to remove workdir {}: {}", log_tag_, dir_, ec.message());
}

Result<WorkDir> WorkDir::create(const IntakeSettings& settings, const std::string& request_id, Removal removal,
                                std::string log_tag) {
  auto dir = safe_work_dir(settings.temp_root, request_id);
  if (!dir.ok()) return dir.error();
  WorkDir w;
  w.request_id_ = request_id;
  w.dir_ = *dir;
  w.out_ = w.dir_ + "/out";
  w.data_ = w.out_ + "/data";
  w.log_tag_ = std::move(log_tag);
  w.removal_ = removal;
  w.cleanup_enabled_ = settings.cleanup_enabled;
  w.kept_ = false;  // from here on a failure leaves nothing behind
  std::error_code ec;
  fs::create_directories(w.data_, ec);
  if (ec) return make_error(ec.message());
  // An explicit chmod gives the mode whatever the process umask is.
  for (const std::string& d : {w.dir_, w.out_, w.data_}) ::chmod(d.c_str(), 0750);
  return w;
}

}  // namespace gw::intake
