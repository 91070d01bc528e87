#pragma once
// Shared pieces of the frame and sound input tests: a temporary folder, a
// status callback that records what it is told, and small file writers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelk/qelutil.h"

namespace zelk::test {

struct Message {
  std::string text;
  int32_t level;
};

inline std::vector<Message>& Messages() {
  static std::vector<Message> messages;
  return messages;
}

inline uint8_t RecordStatus(const char* text, int32_t level) {
  Messages().push_back({text, level});
  return 0;
}

// True when a message of that level with exactly that text was reported.
inline bool Reported(const std::string& text, int32_t level) {
  for (const Message& m : Messages())
    if (m.text == text && m.level == level) return true;
  return false;
}

class InputFixture : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qelutil_inputXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Messages().clear();
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }
  void WriteText(const std::string& name, const std::string& text) const {
    Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::string dir_;
};

inline void Put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x));
  v->push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace zelk::test
