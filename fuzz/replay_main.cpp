// Runs a fuzz target's entry point over every file of a corpus folder (and
// over a fixed set of pseudo-random inputs), so the corpus is exercised as an
// ordinary test in every build.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int files = 0;
  for (int a = 1; a < argc; ++a) {
    std::string dir = argv[a];
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
      std::ifstream in(name, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    }
  }
  std::mt19937 rng(12345);
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes(rng() % 4096);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %d corpus files and 201 generated inputs\n", files);
  return 0;
}
