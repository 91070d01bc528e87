// Fuzz target: the input is a script of QelFile operations (see
// tests/qelfile/qelfile_script.h) run on a temporary file and checked
// against the in-memory model; any mismatch aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/qelfile/qelfile_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelk::qelfile_test::TempDir dir;
  if (!dir.ok()) return 0;
  zelk::qelfile_test::ScriptLimits limits;
  limits.max_operations = 400;
  limits.max_file_size = 64u << 10;
  const std::string failure = zelk::qelfile_test::RunScript(data, size, dir.File("fuzz.bin"), limits);
  if (!failure.empty()) {
    std::fprintf(stderr, "QelFile differs from the model: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
