// Buffered output streams over a string or a file, and the write-then-rename file helper.
#include "formats/writers/output_stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/run_context.h"

namespace gw {

// ---------------------------------------------------------------------------------------------------
// OutputStream

OutputStream::OutputStream(size_t buffer_capacity) : capacity_(buffer_capacity) {
  // A capacity of 0 leaves buffer_ null, so write_all and write_pieces test for that case before
  // they touch the buffer.
  if (capacity_ > 0) buffer_ = std::make_unique<char[]>(capacity_);
}

// Passes st through unchanged and remembers it only if no error is stored yet, so the first
// failure is the one later calls report.
Status OutputStream::fail(Status st) {
  if (!st.ok() && error_.ok()) error_ = st;
  return st;
}

Status OutputStream::drain() {
  if (!error_.ok()) return error_;
  if (length_ == 0) return Status::success();
  size_t n = length_;
  // The length is reset before the write, so bytes of a failed write are never offered to the back
  // end a second time.
  length_ = 0;
  return fail(sink_write(buffer_.get(), n));
}

Status OutputStream::write_all(std::string_view bytes) {
  if (!error_.ok()) return error_;
  if (bytes.empty()) return Status::success();
  if (capacity_ == 0) {
    GW_RETURN_IF_ERROR(fail(sink_write(bytes.data(), bytes.size())));
    // Counted only after the back end took the bytes; a failed write leaves accepted_ as it was.
    accepted_ += bytes.size();
    return Status::success();
  }
  // Written as a subtraction because length_ never exceeds capacity_, so nothing can overflow.
  // With a capacity of 8192 and 8000 bytes held, 192 more bytes still fit, while 193 drain the
  // buffer first.
  if (bytes.size() <= capacity_ - length_) {
    std::memcpy(buffer_.get() + length_, bytes.data(), bytes.size());
    length_ += bytes.size();
    accepted_ += bytes.size();
    return Status::success();
  }
  // Older bytes must leave before the new ones, whichever branch below takes those, or the output
  // would be out of order.
  GW_RETURN_IF_ERROR(drain());
  if (bytes.size() >= capacity_) {
    // Large pieces (a writer's whole chunk) go straight through instead of being copied twice.
    GW_RETURN_IF_ERROR(fail(sink_write(bytes.data(), bytes.size())));
  } else {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    length_ = bytes.size();
  }
  accepted_ += bytes.size();
  return Status::success();
}

Status OutputStream::write_pieces(std::span<const std::string_view> pieces) {
  if (!error_.ok()) return error_;
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Pieces that together are smaller than the buffer are cheaper to copy into it than to send
  // alone. A total equal to the capacity already takes the gathered path.
  if (capacity_ == 0 || total < capacity_) {
    for (std::string_view p : pieces) GW_RETURN_IF_ERROR(write_all(p));
    return Status::success();
  }
  GW_RETURN_IF_ERROR(drain());
  GW_RETURN_IF_ERROR(fail(sink_write_pieces(pieces)));
  accepted_ += total;
  return Status::success();
}

Status OutputStream::sink_write_pieces(std::span<const std::string_view> pieces) {
  for (std::string_view p : pieces) {
    // Empty pieces are skipped because sink_write is promised a size above 0.
    if (!p.empty()) GW_RETURN_IF_ERROR(sink_write(p.data(), p.size()));
  }
  return Status::success();
}

Status OutputStream::flush() {
  GW_RETURN_IF_ERROR(drain());
  return fail(sink_flush());
}

// ---------------------------------------------------------------------------------------------------
// MemoryOutputStream

Status MemoryOutputStream::sink_write(const char* data, size_t size) {
  target_->append(data, size);
  return Status::success();
}

// ---------------------------------------------------------------------------------------------------
// FileOutputStream

FileOutputStream::FileOutputStream(int fd, std::string path, size_t buffer_capacity)
    : OutputStream(buffer_capacity), fd_(fd), path_(std::move(path)), name_(std::filesystem::path(path_).filename().string()) {}

Result<std::unique_ptr<FileOutputStream>> FileOutputStream::create(const std::string& path,
                                                                   size_t buffer_capacity) {
  // An existing file loses its content here, before the first write; AtomicFileOutput is the way
  // to keep it until the new one is complete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<FileOutputStream>(new FileOutputStream(fd, path, buffer_capacity));
}

FileOutputStream::~FileOutputStream() {
  // An error of this last flush or close is lost, so a caller who needs to know calls close()
  // first. It has to happen in this class, since the base destructor can no longer reach
  // sink_write.
  if (fd_ >= 0) (void)close();
}

Status FileOutputStream::sink_write(const char* data, size_t size) {
  if (fd_ < 0) return make_error(os_error_text(EBADF));
  // The whole size is charged once before the first byte is written, so the partial writes of the
  // loop below are not counted again. The limit's exception becomes an ordinary error status here.
  if (RunContext* run = current_run()) {
    try {
      run->charge_output(size, name_);
    } catch (const RunLimitExceeded& e) {
      return make_error(e.what());
    }
  }
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    // A write that makes no progress is turned into an error, otherwise the loop would never end.
    if (n == 0) return make_error(os_error_text(EIO));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Status::success();
}

Status FileOutputStream::sink_write_pieces(std::span<const std::string_view> pieces) {
  if (fd_ < 0) return make_error(os_error_text(EBADF));
  constexpr size_t kMaxVec = 64;
  size_t i = 0;
  size_t skip = 0;  // bytes of pieces[i] already written
  // Each round gathers up to 64 non-empty pieces from position (i, skip) and then moves that
  // position by what writev took, which may be less than offered.
  while (i < pieces.size()) {
    struct iovec vec[kMaxVec];
    int n = 0;
    for (size_t k = i; k < pieces.size() && n < static_cast<int>(kMaxVec); ++k) {
      const size_t off = k == i ? skip : 0;
      if (pieces[k].size() == off) continue;
      vec[n].iov_base = const_cast<char*>(pieces[k].data() + off);
      vec[n].iov_len = pieces[k].size() - off;
      ++n;
    }
    // Only empty pieces were left, so there is nothing to write.
    if (n == 0) break;
    ssize_t w = ::writev(fd_, vec, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (w == 0) return make_error(os_error_text(EIO));
    auto left = static_cast<size_t>(w);
    // Steps over the pieces written completely; the rest becomes the offset into the next one.
    // With pieces of 10, 20 and 30 bytes and 25 written, i moves to 1 and skip becomes 15.
    while (i < pieces.size() && left >= pieces[i].size() - skip) {
      left -= pieces[i].size() - skip;
      skip = 0;
      ++i;
    }
    skip += left;
  }
  return Status::success();
}

Status FileOutputStream::close() {
  if (fd_ < 0) return Status::success();
  Status st = flush();
  int rc = ::close(fd_);
  int err = errno;
  // Marks the stream closed whatever the outcome: a second close() returns success and a later
  // sink_write answers EBADF.
  fd_ = -1;
  if (!st.ok()) return st;
  if (rc != 0) return make_error(os_error_text(err));
  return Status::success();
}

// ---------------------------------------------------------------------------------------------------
// AtomicFileOutput

AtomicFileOutput::AtomicFileOutput(std::unique_ptr<FileOutputStream> file, std::string target,
                                   std::string temp)
    : file_(std::move(file)), target_(std::move(target)), temp_(std::move(temp)) {}

// The source is marked done, so its destructor does not unlink the temporary file that now belongs
// to this object.
AtomicFileOutput::AtomicFileOutput(AtomicFileOutput&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFileOutput& AtomicFileOutput::operator=(AtomicFileOutput&& other) noexcept {
  if (this != &other) {
    // The temporary file this object still owns is removed first, as its name is about to be
    // overwritten.
    abandon();
    file_ = std::move(other.file_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

AtomicFileOutput::~AtomicFileOutput() { abandon(); }

Result<AtomicFileOutput> AtomicFileOutput::create(const std::string& target, size_t buffer_capacity) {
  namespace fs = std::filesystem;
  fs::path path(target);
  // A target such as "dir/" has no file name to write to.
  if (path.filename().empty()) return make_error(os_error_text(EISDIR));
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_error(os_error_text(ec.value()));
  }
  // Hidden name beside the target: the rename stays within one file system.
  // Built piecewise: GCC 12 warns falsely (-Wrestrict) on "." + s + "..." in release builds.
  std::string hidden(1, '.');
  hidden += path.filename().string();
  hidden += ".tmp-XXXXXX";
  std::string temp = (path.parent_path() / hidden).string();
  // mkostemp replaces the X's inside temp itself, so from here on temp holds the real name.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  ::fchmod(fd, 0644);
  std::unique_ptr<FileOutputStream> file(new FileOutputStream(fd, temp, buffer_capacity));
  file->name_ = path.filename().string();
  return AtomicFileOutput(std::move(file), target, std::move(temp));
}

Status AtomicFileOutput::commit() {
  if (done_) return make_error(os_error_text(EBADF));
  // Closing comes before the rename because it flushes the buffer; a failed flush must not put a
  // short file in the target's place.
  Status st = file_->close();
  if (!st.ok()) {
    abandon();
    return st;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Saved first, since the system calls in abandon() may overwrite errno.
    int err = errno;
    abandon();
    return make_error(os_error_text(err));
  }
  done_ = true;
  return Status::success();
}

void AtomicFileOutput::abandon() {
  if (done_) return;
  done_ = true;
  if (file_) {
    // Close without flushing what is still buffered: the file is discarded anyway.
    if (file_->fd_ >= 0) {
      ::close(file_->fd_);
      // Keeps the destructor of FileOutputStream from flushing into, or closing, a descriptor that
      // is already closed.
      file_->fd_ = -1;
    }
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace gw
