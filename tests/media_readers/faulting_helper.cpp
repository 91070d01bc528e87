// A media reader helper that faults, as a decoder might on a damaged file,
// when asked for the frame named by ZELK_TEST_FAULT_FRAME, or for sound
// that takes in the byte named by ZELK_TEST_FAULT_SOUND_BYTE.

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "qelutil/media_readers/guarded_reader.h"

namespace {

[[noreturn]] void Fault() {
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::_Exit(3);
}

void FaultOnChosenFrame(uint32_t index) {
  const char* chosen = std::getenv("ZELK_TEST_FAULT_FRAME");
  if (chosen != nullptr && index == static_cast<uint32_t>(std::atoi(chosen))) Fault();
}

void FaultOnChosenSoundByte(uint64_t byte_position, uint32_t bytes) {
  const char* chosen = std::getenv("ZELK_TEST_FAULT_SOUND_BYTE");
  if (chosen == nullptr) return;
  const uint64_t byte = std::strtoull(chosen, nullptr, 10);
  if (byte >= byte_position && byte - byte_position < bytes) Fault();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  zelk::media::ServeHooks hooks;
  hooks.before_frame = FaultOnChosenFrame;
  hooks.before_sound = FaultOnChosenSoundByte;
  std::_Exit(zelk::media::ServeMediaReader(std::atoi(argv[1]), std::atoi(argv[2]), hooks));
}
