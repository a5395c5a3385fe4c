// RandomAccessInput: the bytes of an archive, read by offset. Readers of container formats see their
// input only through this interface, so they are tested on memory buffers and run on files or mapped
// files alike. Implementations are immutable after construction and safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace gw::zip {

class RandomAccessInput {
 public:
  virtual ~RandomAccessInput() = default;

  virtual uint64_t size() const = 0;
  // Fills `out` with the bytes at [offset, offset + out.size()); a range past the end is an error.
  virtual Status read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
  // The whole input as one contiguous block when it is memory resident (buffer, mapping), else
  // nullptr. Callers use it to read compressed data in place instead of copying it.
  virtual const uint8_t* contiguous_data() const { return nullptr; }
};

// An input over bytes in memory. `owner` keeps them alive (it may be null when the caller guarantees
// the lifetime, as tests on string literals do).
class MemoryInput final : public RandomAccessInput {
 public:
  MemoryInput(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Holds its own copy of `bytes`: convenient for tests and small inputs.
  static std::shared_ptr<MemoryInput> copy_of(std::string bytes);

  uint64_t size() const override { return size_; }
  Status read_at(uint64_t offset, std::span<uint8_t> out) const override;
  const uint8_t* contiguous_data() const override { return data_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_;
  size_t size_;
};

// An input over a file read with pread; the descriptor is closed with the object.
class FileInput final : public RandomAccessInput {
 public:
  static Result<std::shared_ptr<FileInput>> open(const std::string& path);
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  uint64_t size() const override { return size_; }
  Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  FileInput(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;
  std::string path_;
};

// An input over a read-only memory mapping of a file; the mapping lives as long as the object. The
// file must not be truncated meanwhile (reading a vanished page of a mapping ends the process).
class MappedFileInput final : public RandomAccessInput {
 public:
  static Result<std::shared_ptr<MappedFileInput>> open(const std::string& path);
  ~MappedFileInput() override;
  MappedFileInput(const MappedFileInput&) = delete;
  MappedFileInput& operator=(const MappedFileInput&) = delete;

  uint64_t size() const override { return size_; }
  Status read_at(uint64_t offset, std::span<uint8_t> out) const override;
  const uint8_t* contiguous_data() const override { return data_; }

 private:
  MappedFileInput(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  uint64_t size_;
};

}  // namespace gw::zip
