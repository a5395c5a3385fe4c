// OutputStream: the ByteSink every writer writes its document into. One buffered layer with two
// back ends, a file and an in-memory string, so writers are tested on memory buffers and the pipeline
// writes files through the same code. The first failure of the back end is sticky: every later write
// or flush answers the same error, so a document is never continued after a gap.
// AtomicFileOutput writes a file under a temporary name beside the target and renames it into place
// on commit; a write that fails or is abandoned leaves no partial file behind.
// Thread safety: one stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "formats/writers/writer.h"
#include "base/result.h"

namespace gw {

class OutputStream : public ByteSink {
 public:
  ~OutputStream() override = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Writes all of `bytes` (buffered) or fails with the back end's error text.
  Status write_all(std::string_view bytes);
  Status write_all(const void* data, size_t size) {
    return write_all(std::string_view(static_cast<const char*>(data), size));
  }
  // Formats with fmt and writes the result.
  template <typename... Args>
  Status write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    return write_all(std::string_view(text.data(), text.size()));
  }
  // Hands buffered bytes to the back end and flushes it.
  Status flush() override;
  // ByteSink: the same as write_all.
  Status write(std::string_view bytes) override { return write_all(bytes); }
  // ByteSink: the pieces in order; large ones reach the back end in one gathered write, uncopied.
  Status write_pieces(std::span<const std::string_view> pieces) override;

  // Bytes accepted by write_all so far (buffered or not).
  uint64_t bytes_written() const { return accepted_; }
  // The sticky error, when the stream has failed.
  bool failed() const { return !error_.ok(); }

 protected:
  // `buffer_capacity` 0 means unbuffered: every write_all goes straight to the back end.
  explicit OutputStream(size_t buffer_capacity);

  // Back end: write all bytes or fail. Called with size > 0.
  virtual Status sink_write(const char* data, size_t size) = 0;
  // Back end: all bytes of the pieces in order, or fail. The default writes them one by one.
  virtual Status sink_write_pieces(std::span<const std::string_view> pieces);
  virtual Status sink_flush() { return Status::success(); }

  // Hands the buffer to the back end without flushing the back end itself.
  Status drain();

 private:
  Status fail(Status st);

  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  uint64_t accepted_ = 0;
  Status error_;
};

// Appends to a string: the caller's (borrowed, must outlive the stream) or its own.
class MemoryOutputStream final : public OutputStream {
 public:
  MemoryOutputStream() : OutputStream(0), target_(&own_) {}
  explicit MemoryOutputStream(std::string& target) : OutputStream(0), target_(&target) {}

  const std::string& str() const { return *target_; }
  std::string take() { return std::exchange(*target_, std::string()); }

 protected:
  Status sink_write(const char* data, size_t size) override;

 private:
  std::string own_;
  std::string* target_;
};

// A buffered file opened for writing (created or truncated). Errors carry the system's text. The
// bytes count against the current run's output limit; passing it fails the stream with the limit's
// text naming the file.
class FileOutputStream final : public OutputStream {
 public:
  static constexpr size_t kDefaultBuffer = 8192;

  static Result<std::unique_ptr<FileOutputStream>> create(const std::string& path,
                                                          size_t buffer_capacity = kDefaultBuffer);
  ~FileOutputStream() override;

  // Flushes and closes; later writes fail. Safe to call twice.
  Status close();
  const std::string& path() const { return path_; }

 protected:
  Status sink_write(const char* data, size_t size) override;
  Status sink_write_pieces(std::span<const std::string_view> pieces) override;

 private:
  FileOutputStream(int fd, std::string path, size_t buffer_capacity);
  friend class AtomicFileOutput;

  int fd_ = -1;
  std::string path_;
  std::string name_;  // the file's name in messages (the target's, for a temporary file)
};

// Writes `target` through a temporary file in the same directory. commit() flushes, closes and renames
// the temporary file onto the target; destruction without a successful commit removes it.
class AtomicFileOutput {
 public:
  // Creates missing parent directories of `target`.
  static Result<AtomicFileOutput> create(const std::string& target,
                                         size_t buffer_capacity = FileOutputStream::kDefaultBuffer);
  AtomicFileOutput(AtomicFileOutput&& other) noexcept;
  AtomicFileOutput& operator=(AtomicFileOutput&& other) noexcept;
  ~AtomicFileOutput();

  OutputStream& stream() { return *file_; }
  Status commit();
  // Removes the temporary file now (also done by the destructor).
  void abandon();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFileOutput(std::unique_ptr<FileOutputStream> file, std::string target, std::string temp);

  std::unique_ptr<FileOutputStream> file_;
  std::string target_;
  std::string temp_;
  bool done_ = false;
};

}  // namespace gw
