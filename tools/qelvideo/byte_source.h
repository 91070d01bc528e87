#pragma once
// Sequential byte sources for the input readers: a stdio stream (a file or
// standard input) or a block of memory (tests and fuzzers).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qelvideo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; fewer means the end of the input (or an error).
  virtual size_t Read(void* destination, size_t n) = 0;
};

class StdioSource final : public ByteSource {
 public:
  explicit StdioSource(FILE* file) : file_(file) {}
  size_t Read(void* destination, size_t n) override { return n == 0 ? 0 : std::fread(destination, 1, n, file_); }

 private:
  FILE* file_;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* destination, size_t n) override {
    const size_t take = n < size_ - at_ ? n : size_ - at_;
    if (take != 0) std::memcpy(destination, data_ + at_, take);
    at_ += take;
    return take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace qelvideo
