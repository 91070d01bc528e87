#pragma once
// The job's view of its output file: the few buffered-file operations the
// job and the packet writer use, in one place.

#include <cstdint>

namespace zelk::enc {

class JobFile {
 public:
  JobFile() = default;
  ~JobFile() { Close(); }
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  // Takes over `other`'s open file (this one must be closed).
  void Adopt(JobFile& other) {
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }

  // Creates (or truncates) `name` for writing while others may read it.
  bool Create(const char* name, uint32_t bufferBytes);
  bool IsOpen() const { return handle_ != nullptr; }
  void Put(const void* bytes, uint32_t count);
  void Put32(uint32_t value);
  uint64_t GetPos();
  void SetPos(uint64_t position);
  uint64_t Size();
  // Writes out buffered bytes; `force` also commits them to disk.
  void Flush(bool force);
  void Close();
  // Set once a write transferred fewer bytes than asked; never cleared.
  bool WriteError() const;

  // 0 done, 1 the file did not exist, 2 other failure.
  static uint8_t Erase(const char* name);
  static uint8_t Rename(const char* newName, const char* oldName);

 private:
  void* handle_ = nullptr;
};

}  // namespace zelk::enc
