// The null AVI back-end, the choice of back-end for a setup, and the codec
// list the machine offers.

#include <cstring>

#include "qelutil/output/avi_writer.h"
#include "qelutil/output/codecs.h"

namespace zelk::output {
namespace {

// The null back-end: every operation reports success and discards its data.
bool NullCanWrite(const AviVideoSetup&) { return true; }
void* NullOpen(const char*, const AviVideoSetup&, std::string*) {
  // Every open returns the address of this one static, a non-null handle that NullClose never
  // frees.
  static int token;
  return &token;
}
bool NullAddSound(void*, const AviSoundSetup&) { return true; }
bool NullPutFrame(void*, const uint8_t*, const uint8_t*) { return true; }
bool NullPutSound(void*, const uint8_t*, uint32_t) { return true; }
void NullEndSound(void*) {}
bool NullClose(void*) { return true; }

struct CodecEntry {
  const char* name;
  const char* description;
  // A codec with no encoder needs nothing beyond the writer itself, so Offered always lists it.
  const char* encoder;  // element the codec needs besides the muxer, or null
};

constexpr CodecEntry kCodecs[] = {
    {"uncompressed", "Uncompressed DIB frames (24-bit, or 8-bit with its palette)", nullptr},
    {"jpeg", "Motion JPEG (GStreamer jpegenc)", "jpegenc"},
    {"vp8", "VP8 (GStreamer vp8enc)", "vp8enc"},
};

// A codec that needs an encoder is offered only when the whole GStreamer chain it would use can be
// found.
bool Offered(const CodecEntry& c) {
  return c.encoder == nullptr || (HaveElement("avimux") && HaveElement("appsrc") && HaveElement("videoconvert") &&
                                  HaveElement(c.encoder));
}

// One choice for the whole process. It always points at a string that lives for the whole program.
const char* g_chosen = "uncompressed";

}  // namespace

const AviWriterOps kNullAviWriter = {"null",       "writes nothing",
                                     NullCanWrite, NullOpen,
                                     NullAddSound, nullptr,
                                     NullPutFrame,
                                     NullPutSound, NullEndSound,
                                     NullClose};

const AviWriterOps* ChooseAviWriter(const AviVideoSetup& setup) {
  // The RIFF writer wins when it can write the setup and the setup fits. Otherwise GStreamer is
  // tried first, then RIFF again on can_write alone. Null when neither accepts.
  if (kRiffAviWriter.can_write(setup) && RiffAviFits(setup)) return &kRiffAviWriter;
  for (const AviWriterOps* ops : {&kGstAviWriter, &kRiffAviWriter}) {
    if (ops->can_write(setup)) return ops;
  }
  return nullptr;
}

const char* ChosenCodec() { return g_chosen; }

// index counts only offered codecs. For example, without jpegenc, index 0 is uncompressed, 1 is
// vp8 and 2 returns false.
bool OfferedCodec(uint32_t index, const char** name, const char** description) {
  uint32_t seen = 0;
  for (const CodecEntry& c : kCodecs) {
    if (!Offered(c)) continue;
    if (seen++ == index) {
      if (name != nullptr) *name = c.name;
      if (description != nullptr) *description = c.description;
      return true;
    }
  }
  return false;
}

bool ChooseCodec(const char* name) {
  // Null or empty restores the default. An unknown or unavailable name returns false and leaves
  // the previous choice in place.
  if (name == nullptr || *name == '\0') {
    g_chosen = "uncompressed";
    return true;
  }
  for (const CodecEntry& c : kCodecs) {
    if (std::strcmp(c.name, name) == 0 && Offered(c)) {
      g_chosen = c.name;
      return true;
    }
  }
  return false;
}

}  // namespace zelk::output
