/*
 * Checks a QelFile against FileModel, an in-memory mirror of the bytes the file should hold and of
 * its pending bit state. RunScript reads a configuration byte that picks the buffer size, whether
 * to start from a pseudo-random existing file, and whether to force unbuffered work through an
 * allocator that refuses large blocks. Each later script byte picks one of sixteen operations,
 * which is applied to both the file and the model. After every operation the byte and bit
 * positions are compared, and each reopen and the final close compare the disk contents with the
 * model's bytes. ScriptBytes turns script bytes into counts and ranges, and reads zeros once the
 * script runs out. TempDir supplies a folder that is removed afterwards.
 */
#pragma once
// Drives a QelFile through a script of mixed operations decoded from bytes
// and checks every result against a plain in-memory model of the file. The
// randomized test feeds it pseudo-random scripts; the fuzz target feeds it
// the fuzzer's input.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/allocator.h"
#include "zelk/qelutil.h"

namespace zelk::qelfile_test {

// A private folder under $TMPDIR (or /tmp), removed with its files.
class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy. If it
  // fails, path_ stays empty and ok() reports false.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qelfile.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  // Removes one level of entries. Anything unlink refuses, such as an empty subfolder, is tried
  // with rmdir, and then the folder itself is removed.
  ~TempDir() {
    if (path_.empty()) return;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "/" + name;
        if (unlink(full.c_str()) != 0) rmdir(full.c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opening at the end lets tellg give the size. gcount trims the vector if fewer bytes arrive. A
// missing file yields an empty vector.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return bytes;
  bytes.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The result is the stream state after the write, so a failed open or short write returns false.
inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The file as a byte vector plus the bit state of one direction. While
// writing, pos is where the next whole byte goes; while reading, pos is the
// next byte to fetch and a partly read byte sits at pos - 1.
class FileModel {
 public:
  std::vector<uint8_t> content;

  // While reading, pos_ is already past a partly read byte. After 3 bits of byte 0, pos_ is 1 and
  // read_taken_ is 3, so the position is 0.
  uint64_t Position() const { return writing_ ? pos_ : pos_ - (read_taken_ != 0 ? 1 : 0); }
  uint64_t Size() const { return std::max<uint64_t>(content.size(), Position()); }
  uint32_t BitPos() const { return writing_ ? write_count_ : read_taken_; }

  // Mirrors a close and reopen: pending output bits are stored as a padded byte, and the state
  // becomes reading from offset 0.
  void Reset() {
    ByteAlign();
    writing_ = false;
    pos_ = 0;
    read_taken_ = 0;
  }

  // A newly created file starts out writing, so the first write does not move pos_ through
  // ToWriting.
  void StartWriting() { writing_ = true; }

  // Stores whole bytes at pos_ without merging them into pending bits. Those bits stay pending for
  // later bit-aware writes.
  void PutRaw(const uint8_t* bytes, size_t n) {
    ToWriting();
    for (size_t i = 0; i < n; ++i) Store(bytes[i]);
  }
  // Bit-aware bytes; even a count of 0 turns the file to writing.
  void PutBytes(const uint8_t* bytes, size_t n) {
    ToWriting();
    for (size_t i = 0; i < n; ++i) PutByte(bytes[i]);
  }
  // With k bits pending, the byte's low 8 - k bits complete the pending byte, and its high k bits
  // become the new pending bits. With k = 3, pending 5 and b = 0xFF, the byte 0xFD is stored and 7
  // stays pending.
  void PutByte(uint8_t b) {
    ToWriting();
    if (write_count_ == 0) {
      Store(b);
    } else {
      Store(static_cast<uint8_t>((uint32_t{b} << write_count_) | write_bits_));
      write_bits_ = uint32_t{b} >> (8 - write_count_);
    }
  }
  // Bits go least significant first into the pending byte, which is stored whenever it reaches 8
  // bits.
  void PutBits(uint32_t value, uint32_t count) {
    if (count == 0) return;
    // Folds the count into 1..32: 32 stays 32 and 33 becomes 1.
    count = ((count - 1) % 32) + 1;
    ToWriting();
    for (uint32_t i = 0; i < count; ++i) {
      write_bits_ |= ((value >> i) & 1u) << write_count_;
      if (++write_count_ == 8) {
        Store(static_cast<uint8_t>(write_bits_));
        write_bits_ = 0;
        write_count_ = 0;
      }
    }
  }

  // Ignores the bit state and reads whole bytes from pos_, stopping at the end of content.
  std::vector<uint8_t> GetRaw(size_t n) {
    ToReading();
    const size_t k = std::min<size_t>(n, content.size() - pos_);
    std::vector<uint8_t> out(content.begin() + static_cast<std::ptrdiff_t>(pos_),
                             content.begin() + static_cast<std::ptrdiff_t>(pos_ + k));
    pos_ += k;
    return out;
  }
  // Whole bytes continuing the bit stream; stops short at the end of the
  // file, where a partly read byte is used up.
  std::vector<uint8_t> GetBytes(size_t n) {
    ToReading();
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
      if (BitsLeft() < 8) {
        RunOut();
        break;
      }
      out.push_back(static_cast<uint8_t>(TakeBits(8)));
    }
    return out;
  }
  // nullopt when the file ends first (the value is then unspecified).
  std::optional<uint32_t> GetBits(uint32_t count) {
    if (count == 0) return 0u;
    count = ((count - 1) % 32) + 1;
    ToReading();
    if (BitsLeft() < count) {
      RunOut();
      return std::nullopt;
    }
    return TakeBits(count);
  }

  // Reads at most size - 1 bytes, leaving one byte for the terminator, and stops after a newline.
  // Trailing CR and LF are dropped. A size of 0 or 1 reads nothing.
  std::string GetLine(uint32_t size) {
    if (size <= 1) return {};
    std::string line;
    while (line.size() < size - 1) {
      const std::vector<uint8_t> b = GetBytes(1);
      if (b.empty()) break;
      line.push_back(static_cast<char>(b[0]));
      if (b[0] == '\n') break;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }

  // While writing, pending bits are stored as a byte. While reading, the rest of the partial byte
  // is dropped; pos_ is already past it.
  void ByteAlign() {
    if (writing_ && write_count_ != 0) {
      Store(static_cast<uint8_t>(write_bits_));
      write_bits_ = 0;
      write_count_ = 0;
    }
    read_taken_ = 0;
  }

  // Only called with no bits pending.
  uint64_t SetPos(uint64_t position) {
    const uint64_t before = Position();
    pos_ = position;
    return before;
  }

  // Moves to the next multiple of the alignment, adding zero bytes when that lies past the end. At
  // position 5 with alignment 4 and size 6, the target is 8, so pos_ moves to 6 and two zeros are
  // stored. Non-powers of two, such as 3, work the same way.
  void Align(uint32_t alignment) {
    ByteAlign();
    if (alignment <= 1) return;
    const uint64_t position = Position();
    const uint64_t r = position % alignment;
    if (r == 0) return;
    const uint64_t target = position + alignment - r;
    const uint64_t end = Size();
    if (target <= end) {
      pos_ = target;
      return;
    }
    pos_ = end;
    ToWriting();
    while (pos_ < target) Store(0);
  }

 private:
  // When pos_ is at or past the end, resize grows the content, filling any gap with zeros.
  void Store(uint8_t b) {
    if (pos_ >= content.size()) content.resize(pos_ + 1);
    content[pos_++] = b;
  }
  // Position() is taken before read_taken_ is cleared, so writing starts on the partly read byte
  // and overwrites it.
  void ToWriting() {
    if (writing_) return;
    pos_ = Position();
    read_taken_ = 0;
    writing_ = true;
  }
  // Pending output bits are padded into a byte that reading then starts on.
  void ToReading() {
    if (!writing_) return;
    if (write_count_ != 0) {
      Store(static_cast<uint8_t>(write_bits_));
      // Undoes Store's advance so pos_ stays on the padded byte.
      --pos_;
      write_bits_ = 0;
      write_count_ = 0;
    }
    writing_ = false;
  }
  // The unread rest of a partial byte plus eight bits for each byte from pos_ on.
  uint64_t BitsLeft() const {
    return (read_taken_ != 0 ? 8 - read_taken_ : 0) + 8 * (content.size() - pos_);
  }
  void RunOut() {
    read_taken_ = 0;
    pos_ = content.size();
  }
  // Least significant bit first. A new byte is loaded each time read_taken_ wraps back to 0.
  uint32_t TakeBits(uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (read_taken_ == 0) read_byte_ = content[pos_++];
      value |= ((read_byte_ >> read_taken_) & 1u) << i;
      read_taken_ = (read_taken_ + 1) % 8;
    }
    return value;
  }

  bool writing_ = false;
  uint64_t pos_ = 0;
  uint32_t write_bits_ = 0;
  uint32_t write_count_ = 0;
  uint32_t read_byte_ = 0;
  uint32_t read_taken_ = 0;
};

// Reads the script; past its end every value is 0 and Done() turns true.
class ScriptBytes {
 public:
  ScriptBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A value in [0, n), n <= 2^32.
  uint64_t Below(uint64_t n) {
    const uint64_t v = Byte() | (Byte() << 8) | (uint64_t{Byte()} << 16);
    return (v * n) >> 24;
  }
  // Bytes below 200 give lengths 0..15, 200..243 give up to 5999, and 244..255 give up to 39999,
  // so most lengths are short.
  uint32_t Length() {
    const uint32_t k = Byte();
    if (k < 200) return k % 16;
    if (k < 244) return static_cast<uint32_t>(Below(6000));
    return static_cast<uint32_t>(Below(40000));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Application allocator that refuses anything the size of a buffer, so the
// file runs unbuffered.
inline void* RefuseLargeBlocks(uint32_t bytes) { return bytes > 2048 ? nullptr : std::malloc(bytes); }
inline void FreeSmallBlock(void* block) { std::free(block); }

struct ScriptLimits {
  size_t max_operations = 600;
  // Operations that would take the model past this size are skipped rather than run.
  uint64_t max_file_size = 96u << 10;  // writes stop growing the file past this
};

// Runs the script on a file at path. Returns "" when every result matched
// the model, else a description of the first mismatch.
inline std::string RunScript(const uint8_t* data, size_t size, const std::string& path,
                             const ScriptLimits& limits = {}) {
  ScriptBytes in(data, size);
  // The low two bits pick the buffer size, zero and the negative value included. Bit 2 starts from
  // an existing file. Bit 3 together with size index 3 refuses buffer allocations.
  const uint32_t config = in.Byte();
  static constexpr int32_t kBufferSizes[4] = {0, 1024, -5000, 16384};
  const int32_t buffer_size = kBufferSizes[config & 3];
  const bool unbuffered = (config & 3) == 3 && (config & 8) != 0;
  const bool existing = (config & 4) != 0;
  // The seed depends on the configuration and the next script byte. next_random is a 32-bit
  // xorshift.
  uint32_t rng = 0x9E3779B9u ^ (config << 8) ^ in.Byte();
  auto next_random = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };

  FileModel model;
  if (existing) {
    model.content.resize(static_cast<size_t>(in.Below(12000)));
    // Roughly one byte in seven is a newline, so line reads find line ends.
    for (auto& b : model.content) b = static_cast<uint8_t>(next_random() % 7 == 0 ? '\n' : next_random());
    if (!WriteWholeFile(path, model.content)) return "cannot write the starting file";
  }

  // The allocator is installed before opening so the file's buffer request is refused. The
  // destructor restores the default on every return path, including the early ones.
  struct AllocatorGuard {
    bool active;
    explicit AllocatorGuard(bool on) : active(on) {
      if (active) mem::InstallAllocator(RefuseLargeBlocks, FreeSmallBlock);
    }
    ~AllocatorGuard() {
      if (active) mem::InstallAllocator(nullptr, nullptr);
    }
  } guard(unbuffered);

  QelFile* f = existing ? QelFileOpen(buffer_size, path.c_str(), QEL_FILE_READ_WRITE)
                        : QelFileCreate(buffer_size, path.c_str());
  if (f == nullptr) return "cannot open " + path;
  // An existing file starts out reading at offset 0, as the model does by default.
  if (!existing) model.StartWriting();

  std::ostringstream log;
  std::string failure;
  // Only the first failure is kept, with the log tail from about 40 operations back.
  auto fail = [&](const std::string& what) {
    if (!failure.empty()) return;
    // The last few dozen operations are enough to see what happened.
    const std::string all = log.str();
    size_t from = all.size();
    for (int spaces = 0; spaces < 40 && from != std::string::npos && from != 0; ++spaces) from = all.rfind(' ', from - 1);
    failure = what + "\nafter ..." + all.substr(from == std::string::npos ? 0 : from);
  };
  auto expect_bytes = [&](const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, const char* op) {
    if (want != got) fail(std::string(op) + ": bytes differ (" + std::to_string(want.size()) + " expected, " +
                          std::to_string(got.size()) + " read)");
  };
  auto random_bytes = [&](uint32_t n) {
    std::vector<uint8_t> bytes(std::max<uint32_t>(n, 1));  // never a null pointer, even for a count of 0
    for (auto& b : bytes) b = static_cast<uint8_t>(next_random() >> 7);
    bytes.resize(n);
    return bytes;
  };
  // Needed before SetPos, since the model's SetPos assumes no bits are pending.
  auto align_if_pending = [&] {
    if (model.BitPos() != 0) {
      QelFileByteAlign(f);
      model.ByteAlign();
      log << " align";
    }
  };
  auto room = [&](uint32_t n) { return model.Size() + n <= limits.max_file_size; };

  // The loop stops at the operation cap, at the end of the script, or at the first failure.
  for (size_t op = 0; op < limits.max_operations && !in.Done() && failure.empty(); ++op) {
    const uint32_t kind = in.Byte() % 16;
    switch (kind) {
      case 0: {
        const uint32_t count = in.Byte() % 33;
        const uint32_t value = next_random();
        log << " putbits(" << count << ")";
        QelFilePutBits(f, value, count);
        model.PutBits(value, count);
        break;
      }
      case 1: {
        const uint32_t count = in.Byte() % 33;
        log << " getbits(" << count << ")";
        const uint32_t got = QelFileGetBits(f, count);
        const std::optional<uint32_t> want = model.GetBits(count);
        if (want && *want != got) fail("getbits value " + std::to_string(got) + " != " + std::to_string(*want));
        break;
      }
      case 2: {
        const uint32_t width = 1u << (in.Byte() % 3);
        const uint32_t value = next_random();
        log << " put" << 8 * width;
        uint32_t returned = 0;
        if (width == 1) returned = QelFilePut8(f, static_cast<uint8_t>(value));
        if (width == 2) returned = QelFilePut16(f, static_cast<uint16_t>(value));
        if (width == 4) returned = QelFilePut32(f, value);
        // The put calls return the value cut to their width. Width 4 is handled apart because
        // shifting 1u by 32 is undefined.
        const uint32_t kept = width == 4 ? value : value & ((1u << (8 * width)) - 1);
        if (returned != kept) fail("put returned another value");
        // Little-endian bytes go through PutByte, so pending bits shift them just as the file's
        // bit stream does.
        for (uint32_t i = 0; i < width; ++i) model.PutByte(static_cast<uint8_t>(value >> (8 * i)));
        break;
      }
      case 3: {
        const uint32_t width = 1u << (in.Byte() % 3);
        log << " get" << 8 * width;
        uint32_t got = 0;
        if (width == 1) got = QelFileGet8(f);
        if (width == 2) got = QelFileGet16(f);
        if (width == 4) got = QelFileGet32(f);
        const std::vector<uint8_t> want = model.GetBytes(width);
        // The value is compared only when the model had every byte; a short read is judged by the
        // position check alone.
        if (want.size() == width) {
          uint32_t value = 0;
          for (uint32_t i = 0; i < width; ++i) value |= uint32_t{want[i]} << (8 * i);
          if (value != got) fail("get value differs");
        }
        break;
      }
      case 4:
      case 6: {
        const uint32_t n = in.Length();
        if (!room(n)) break;
        const std::vector<uint8_t> bytes = random_bytes(n);
        const bool raw = kind == 6;
        log << (raw ? " putnb(" : " put(") << n << ")";
        const uint32_t written = raw ? QelFilePutNB(f, bytes.data(), n) : QelFilePut(f, bytes.data(), n);
        if (written != n) fail("short put");
        if (raw) {
          model.PutRaw(bytes.data(), n);
        } else {
          model.PutBytes(bytes.data(), n);
        }
        break;
      }
      case 5:
      case 7: {
        const uint32_t n = in.Length();
        const bool raw = kind == 7;
        log << (raw ? " getnb(" : " get(") << n << ")";
        // The byte at index n is a guard that must keep 0xEE after the call.
        std::vector<uint8_t> got(n + 1, 0xEE);
        const uint32_t count = raw ? QelFileGetNB(f, got.data(), n) : QelFileGet(f, got.data(), n);
        if (got[n] != 0xEE) fail("get wrote past the count");
        got.resize(std::min(count, n));
        expect_bytes(raw ? model.GetRaw(n) : model.GetBytes(n), got, raw ? "getnb" : "get");
        break;
      }
      case 8:
      case 15: {
        align_if_pending();
        uint64_t target;
        if (kind == 8) {
          // The range includes Size(), so seeking to the very end is covered.
          target = in.Below(model.Size() + 1);
        } else {
          // Short hops: mostly inside the buffer, both directions.
          const int64_t hop = static_cast<int64_t>(in.Below(64)) - 40;
          const int64_t at = static_cast<int64_t>(model.Position()) + hop;
          target = static_cast<uint64_t>(std::clamp<int64_t>(at, 0, static_cast<int64_t>(model.Size())));
        }
        log << " setpos(" << target << ")";
        const uint64_t before = QelFileSetPos(f, target);
        if (before != model.SetPos(target)) fail("setpos returned another position");
        break;
      }
      case 9: {
        // Never forced: committing to disk is slow and changes no result.
        log << " flush";
        QelFileFlush(f, 0);
        model.ByteAlign();
        break;
      }
      case 10:
        log << " bytealign";
        QelFileByteAlign(f);
        model.ByteAlign();
        break;
      case 11: {
        // Alignments of 0 and 1 change nothing beyond aligning to a byte, and 3 is not a power of
        // two.
        static constexpr uint32_t kAlignments[8] = {0, 1, 2, 3, 4, 16, 512, 4096};
        const uint32_t alignment = kAlignments[in.Byte() % 8];
        if (!room(alignment)) break;
        log << " align(" << alignment << ")";
        QelFileAlign(f, alignment);
        model.Align(alignment);
        break;
      }
      case 12: {
        const uint32_t line_size = in.Byte() % 48;
        log << " getline(" << line_size << ")";
        // One extra '#' past line_size shows whether the read wrote beyond its size.
        std::vector<char> line(line_size + 1, '#');
        QelFileGetLine(f, line.data(), line_size);
        if (line[line_size] != '#') fail("getline wrote past its size");
        const std::string want = model.GetLine(line_size);
        // Compared byte for byte: a line may hold zero bytes.
        if (line_size != 0 && (std::memcmp(line.data(), want.data(), want.size()) != 0 || line[want.size()] != '\0')) {
          fail("getline gave '" + std::string(line.data()) + "'");
        }
        break;
      }
      case 13: {
        log << " size";
        if (QelFileSize(f) != model.Size()) {
          fail("size " + std::to_string(QelFileSize(f)) + " != " + std::to_string(model.Size()));
        }
        // The end flag must agree with the model's position reaching its size.
        if (QelFileAtEnd(f) != (model.Position() >= model.Size())) fail("atend differs");
        break;
      }
      case 14: {
        log << " reopen";
        // The close must have written everything. The model then matches a fresh read-write open,
        // which starts reading at 0.
        QelFileClose(f);
        model.Reset();
        if (ReadWholeFile(path) != model.content) fail("file on disk differs from the model");
        f = QelFileOpen(buffer_size, path.c_str(), QEL_FILE_READ_WRITE);
        if (f == nullptr) return "cannot reopen " + path;
        break;
      }
      default:
        break;
    }
    // Checked after every operation, skipped ones included, so a stray position change shows up at
    // once.
    if (QelFileGetPos(f) != model.Position()) {
      fail("position " + std::to_string(QelFileGetPos(f)) + " != " + std::to_string(model.Position()));
    }
    if (QelFileBitPos(f) != model.BitPos()) fail("bit position differs");
  }

  // The final close is compared with the model too, and the file is deleted so the next script
  // starts clean.
  QelFileClose(f);
  model.Reset();
  if (failure.empty() && ReadWholeFile(path) != model.content) fail("file on disk differs from the model at close");
  unlink(path.c_str());
  return failure;
}

}  // namespace zelk::qelfile_test
