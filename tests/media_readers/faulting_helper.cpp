// A media reader helper that faults, as a decoder might on a damaged file,
// when asked for the frame named by ZELK_TEST_FAULT_FRAME.

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "qelutil/media_readers/guarded_reader.h"

namespace {

void FaultOnChosenFrame(uint32_t index) {
  const char* chosen = std::getenv("ZELK_TEST_FAULT_FRAME");
  if (chosen != nullptr && index == static_cast<uint32_t>(std::atoi(chosen))) {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::_Exit(zelk::media::ServeMediaReader(std::atoi(argv[1]), std::atoi(argv[2]), FaultOnChosenFrame));
}
