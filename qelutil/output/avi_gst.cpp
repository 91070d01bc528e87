// AVI through GStreamer: appsrc (explicit caps) -> [videoconvert -> encoder]
// -> avimux -> filesink, with a second appsrc for the PCM track. The
// pipeline starts once the first two calls have shown whether a sound track
// comes (avimux takes new streams only before it starts), so the first frame
// waits in `pending`. Every wait has a time limit and the bus is read for
// errors after every push.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "qelutil/output/avi_writer.h"

namespace zelk::output {
namespace {

// How long Push waits for the source's queue to drop below its limit before marking the writer
// failed.
constexpr GstClockTime kRoomWait = 20 * GST_SECOND;    // for the muxer to take queued data
// How long Close waits for the end-of-stream message before giving up.
constexpr GstClockTime kFinishWait = 120 * GST_SECOND;  // for the file to be completed
// The video queue limit is set in bytes as this many frames: 16 × frame_bytes.
constexpr guint64 kVideoQueueFrames = 16;
constexpr guint64 kSoundQueueBytes = 8u << 20;

bool InitGst() {
  static bool ok = [] { return gst_init_check(nullptr, nullptr, nullptr) != FALSE; }();
  return ok;
}

// One per open file. started turns true only once, in Start. failed never clears, and every later
// operation checks it.
struct GstAvi {
  GstElement* pipeline = nullptr;
  GstElement* mux = nullptr;
  GstAppSrc* video = nullptr;
  GstAppSrc* sound = nullptr;
  GstBus* bus = nullptr;
  GstBufferPool* pool = nullptr;  // frame buffers, reused rather than faulted in anew
  AviVideoSetup setup{};
  uint32_t frame_bytes = 0;
  uint64_t frames = 0;
  uint64_t sound_bytes = 0;
  // Set by AddSound and used by PutSound as the divisor for sample counts. For example, 16-bit
  // stereo gives 4.
  uint32_t sound_block = 1;
  uint32_t sound_rate = 0;
  bool started = false;
  bool failed = false;
  bool sound_ended = false;
  GstBuffer* pending = nullptr;  // the first frame, until the pipeline starts
  GstBuffer* target = nullptr;   // handed out by FrameTarget, mapped for writing
  GstMapInfo target_map{};
};

// Reads the bus without waiting; an error marks the writer failed.
void DrainBus(GstAvi* w) {
  // Only error messages are taken; other message types stay on the bus.
  while (GstMessage* m = gst_bus_pop_filtered(w->bus, GST_MESSAGE_ERROR)) {
    w->failed = true;
    gst_message_unref(m);
  }
}

bool Start(GstAvi* w) {
  // Later calls only report whether the writer has failed so far.
  if (w->started) return !w->failed;
  w->started = true;
  // With nothing queued yet the pipeline cannot preroll, so the change is
  // asynchronous; only an outright failure counts here.
  if (gst_element_set_state(w->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) w->failed = true;
  return !w->failed;
}

// Waits (bounded) until src has room for more, then pushes buffer.
bool Push(GstAvi* w, GstAppSrc* src, GstBuffer* buffer) {
  // This is the max-bytes value MakeSource set, so the loop waits until the queue has drained
  // below its configured size.
  const guint64 limit = gst_app_src_get_max_bytes(src);
  // Microseconds: 20 s gives 20,000,000 µs after the current monotonic time.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kRoomWait / GST_USECOND);
  DrainBus(w);
  const gint64 started = g_get_monotonic_time();
  while (!w->failed && gst_app_src_get_current_level_bytes(src) >= limit) {
    // The muxer interleaves by time and waits for every stream. A sound
    // track that has run dry for a second while pictures queue up is ended
    // there, so the pictures go on.
    if (src == w->video && w->sound != nullptr && !w->sound_ended &&
        gst_app_src_get_current_level_bytes(w->sound) == 0 && g_get_monotonic_time() - started > G_USEC_PER_SEC) {
      w->sound_ended = true;
      gst_app_src_end_of_stream(w->sound);
    }
    if (g_get_monotonic_time() > deadline) {
      w->failed = true;
      break;
    }
    // The 1 ms timed pop also serves as the loop's sleep between level checks.
    if (GstMessage* m = gst_bus_timed_pop_filtered(w->bus, 1 * GST_MSECOND, GST_MESSAGE_ERROR)) {
      w->failed = true;
      gst_message_unref(m);
    }
  }
  if (w->failed) {
    // A push would have taken ownership of the buffer, so on failure it is released here instead.
    gst_buffer_unref(buffer);
    return false;
  }
  // gst_app_src_push_buffer takes the buffer whatever it returns.
  return gst_app_src_push_buffer(src, buffer) == GST_FLOW_OK;
}

// Consumes the caller's caps reference on every path. Time format makes the buffer timestamps
// count. Non-blocking pushes leave Push's own bounded wait as the only wait. max-bytes is the
// level Push compares against.
GstAppSrc* MakeSource(const char* name, GstCaps* caps, guint64 max_bytes) {
  GstElement* e = gst_element_factory_make("appsrc", name);
  if (e == nullptr) {
    gst_caps_unref(caps);
    return nullptr;
  }
  g_object_set(e, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes", max_bytes, "is-live", FALSE, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(e), caps);
  gst_caps_unref(caps);
  return GST_APP_SRC(e);
}

// Uncompressed and unknown codec names both give null; CanWrite tells them apart.
const char* EncoderFor(const char* codec) {
  if (std::strcmp(codec, "jpeg") == 0) return "jpegenc";
  if (std::strcmp(codec, "vp8") == 0) return "vp8enc";
  return nullptr;
}

bool CanWrite(const AviVideoSetup& s) {
  // Only 24-bit frames from 16 to 4096 pixels on each side are accepted.
  if (s.bits != 24 || s.width < 16 || s.height < 16 || s.width > 4096 || s.height > 4096) return false;
  if (!HaveElement("appsrc") || !HaveElement("avimux") || !HaveElement("filesink")) return false;
  const char* encoder = EncoderFor(s.codec);
  if (encoder != nullptr) return HaveElement(encoder) && HaveElement("videoconvert");
  return std::strcmp(s.codec, "uncompressed") == 0;
}

// Also handles a writer that is only partly built. The target is unmapped before its unref, and
// the pipeline is set to NULL before it is dropped.
void Free(GstAvi* w) {
  if (w->pending != nullptr) gst_buffer_unref(w->pending);
  if (w->target != nullptr) {
    gst_buffer_unmap(w->target, &w->target_map);
    gst_buffer_unref(w->target);
  }
  if (w->pool != nullptr) {
    gst_buffer_pool_set_active(w->pool, FALSE);
    gst_object_unref(w->pool);
  }
  if (w->pipeline != nullptr) {
    gst_element_set_state(w->pipeline, GST_STATE_NULL);
    gst_object_unref(w->pipeline);
  }
  if (w->bus != nullptr) gst_object_unref(w->bus);
  delete w;
}

void* Open(const char* path, const AviVideoSetup& setup, std::string* error) {
  if (!InitGst() || !CanWrite(setup)) {
    *error = "the muxer or the encoder is missing";
    return nullptr;
  }
  GstAvi* w = new (std::nothrow) GstAvi();
  if (w == nullptr) return nullptr;
  w->setup = setup;
  // Pool buffers, the copies in PutFrame and the video queue limit are all sized from this.
  w->frame_bytes = DibPitch(24, setup.width) * setup.height;
  w->pipeline = gst_pipeline_new("avi-writer");
  w->bus = gst_element_get_bus(w->pipeline);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                      static_cast<int>(setup.width), "height", G_TYPE_INT,
                                      static_cast<int>(setup.height), "framerate", GST_TYPE_FRACTION,
                                      static_cast<int>(setup.rate_num), static_cast<int>(setup.rate_den), nullptr);
  // No upper bound on the pool's buffers, so taking one never waits; the
  // source's queue limit bounds how many are out.
  w->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(w->pool);
  gst_buffer_pool_config_set_params(config, caps, w->frame_bytes, 2, 0);
  const bool pool_ok = gst_buffer_pool_set_config(w->pool, config) && gst_buffer_pool_set_active(w->pool, TRUE);
  // caps is handed on here and released inside MakeSource, after the pool configuration has stored
  // its own copy.
  w->video = MakeSource("video", caps, kVideoQueueFrames * w->frame_bytes);
  w->mux = gst_element_factory_make("avimux", "mux");
  GstElement* sink = gst_element_factory_make("filesink", "sink");
  bool ok = pool_ok && w->video != nullptr && w->mux != nullptr && sink != nullptr;
  if (ok) {
    g_object_set(sink, "location", path, nullptr);
    gst_bin_add_many(GST_BIN(w->pipeline), GST_ELEMENT(w->video), w->mux, sink, nullptr);
    // The muxer is linked to the sink first. The video branch is linked into the muxer further
    // down, once its last element is known.
    ok = gst_element_link(w->mux, sink);
    // The muxer's video pad is asked for by name: linking by caps alone
    // may pick a sound pad.
    GstElement* last = GST_ELEMENT(w->video);
    if (const char* encoder_name = EncoderFor(setup.codec)) {
      GstElement* convert = gst_element_factory_make("videoconvert", "convert");
      GstElement* encoder = gst_element_factory_make(encoder_name, "encoder");
      ok = ok && convert != nullptr && encoder != nullptr;
      if (ok) {
        gst_bin_add_many(GST_BIN(w->pipeline), convert, encoder, nullptr);
        ok = gst_element_link_many(GST_ELEMENT(w->video), convert, encoder, nullptr);
        last = encoder;
        if (std::strcmp(encoder_name, "vp8enc") == 0) {
          // Every frame stands alone, as the uncompressed stream's do, at
          // about 1.5 bits per pixel.
          const double bits = 1.5 * setup.width * setup.height * setup.rate_num / setup.rate_den;
          // For example, 640 × 480 at 25/1 gives 1.5 × 640 × 480 × 25 = 11,520,000 bits per
          // second, within the clamp.
          const gint bitrate = static_cast<gint>(std::clamp(bits, 256000.0, 2.0e9));
          g_object_set(encoder, "keyframe-max-dist", 1, "deadline", static_cast<gint64>(1), "target-bitrate", bitrate,
                       nullptr);
        }
      } else {
        // Elements that were never added to the bin are still owned here and must be released
        // directly.
        if (convert != nullptr) gst_object_unref(convert);
        if (encoder != nullptr) gst_object_unref(encoder);
      }
    }
    if (ok) {
      GstPad* mux_pad = gst_element_request_pad_simple(w->mux, "video_%u");
      GstPad* src_pad = gst_element_get_static_pad(last, "src");
      ok = mux_pad != nullptr && src_pad != nullptr && gst_pad_link(src_pad, mux_pad) == GST_PAD_LINK_OK;
      if (src_pad != nullptr) gst_object_unref(src_pad);
      if (mux_pad != nullptr) gst_object_unref(mux_pad);
    }
  } else {
    // Nothing was added to the bin on this path, so each created element is released here.
    if (w->video != nullptr) gst_object_unref(w->video);
    if (w->mux != nullptr) gst_object_unref(w->mux);
    if (sink != nullptr) gst_object_unref(sink);
    w->video = nullptr;
  }
  // Elements that cannot start show up now rather than at the first frame.
  if (ok && gst_element_set_state(w->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) ok = false;
  // Catches errors posted while moving to READY before the writer is handed out.
  DrainBus(w);
  if (!ok || w->failed) {
    *error = "the GStreamer pipeline could not be built";
    // Free also disposes of every element already added to the pipeline.
    Free(w);
    return nullptr;
  }
  return w;
}

bool AddSound(void* writer, const AviSoundSetup& sound) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  // Sound can be added only once and only before the pipeline starts. The first frame is merely
  // parked, so AddSound may still follow one PutFrame.
  if (w->started || w->sound != nullptr) return false;
  const char* format = sound.bits == 8 ? "U8" : sound.bits == 16 ? "S16LE" : nullptr;
  if (format == nullptr || sound.channels == 0) return false;
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout", G_TYPE_STRING,
                                      "interleaved", "rate", G_TYPE_INT, static_cast<int>(sound.rate), "channels",
                                      G_TYPE_INT, static_cast<int>(sound.channels), nullptr);
  // More than two channels need a channel-mask in the caps. A mask of 0 marks the channels as
  // unpositioned.
  if (sound.channels > 2) gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, guint64{0}, nullptr);
  w->sound = MakeSource("sound", caps, kSoundQueueBytes);
  if (w->sound == nullptr) return false;
  gst_bin_add(GST_BIN(w->pipeline), GST_ELEMENT(w->sound));
  GstPad* mux_pad = gst_element_request_pad_simple(w->mux, "audio_%u");
  GstPad* src_pad = gst_element_get_static_pad(GST_ELEMENT(w->sound), "src");
  const bool ok = mux_pad != nullptr && src_pad != nullptr && gst_pad_link(src_pad, mux_pad) == GST_PAD_LINK_OK;
  if (src_pad != nullptr) gst_object_unref(src_pad);
  if (mux_pad != nullptr) gst_object_unref(mux_pad);
  // Brings the new source to the pipeline's current state (READY after Open).
  gst_element_sync_state_with_parent(GST_ELEMENT(w->sound));
  w->sound_block = sound.bits * sound.channels / 8;
  w->sound_rate = sound.rate;
  // A link failure marks the whole writer failed, not just the sound track.
  if (!ok) w->failed = true;
  return ok;
}

// Hands out a mapped pool buffer for the caller to draw into, rows top first. Further calls before
// PutFrame return the same memory.
uint8_t* FrameTarget(void* writer, bool* bottom_up) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  *bottom_up = false;
  if (w->target == nullptr) {
    if (gst_buffer_pool_acquire_buffer(w->pool, &w->target, nullptr) != GST_FLOW_OK) return nullptr;
    if (!gst_buffer_map(w->target, &w->target_map, GST_MAP_WRITE)) {
      gst_buffer_unref(w->target);
      w->target = nullptr;
      return nullptr;
    }
  }
  return w->target_map.data;
}

bool PutFrame(void* writer, const uint8_t* pixels, const uint8_t*) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  GstBuffer* buffer = nullptr;
  // When the caller drew into the target, that buffer is sent without copying. Any other pixels
  // are copied into a fresh pool buffer below.
  if (w->target != nullptr && pixels == w->target_map.data) {
    gst_buffer_unmap(w->target, &w->target_map);
    buffer = w->target;
    w->target = nullptr;
  }
  if (w->failed) {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    return false;
  }
  if (buffer == nullptr) {
    if (gst_buffer_pool_acquire_buffer(w->pool, &buffer, nullptr) != GST_FLOW_OK) return false;
    gst_buffer_fill(buffer, 0, pixels, w->frame_bytes);
  }
  // Timestamps come from the frame count. At 30000/1001, frame 1 starts 1001/30000 s ≈ 33.37 ms
  // in. Each duration is the difference of successive start times, so rounding never accumulates.
  const GstClockTime scale = GST_SECOND * w->setup.rate_den;
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(w->frames, scale, w->setup.rate_num);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(w->frames + 1, scale, w->setup.rate_num) - GST_BUFFER_PTS(buffer);
  ++w->frames;
  // The first frame is parked until the next PutFrame or PutSound, so AddSound can still attach a
  // sound track.
  if (!w->started && w->pending == nullptr) {
    w->pending = buffer;
    return true;
  }
  if (!Start(w)) {
    gst_buffer_unref(buffer);
    return false;
  }
  // The parked frame is pushed before the current one to keep frame order.
  if (w->pending != nullptr) {
    GstBuffer* first = w->pending;
    w->pending = nullptr;
    if (!Push(w, w->video, first)) {
      gst_buffer_unref(buffer);
      return false;
    }
  }
  return Push(w, w->video, buffer);
}

// Fails once the sound is ended, including when Push ended it for running dry. Timestamps come
// from the bytes sent so far: at 44100 Hz with block 4, after 176400 bytes the next buffer starts
// at 1 s.
bool PutSound(void* writer, const uint8_t* data, uint32_t bytes) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  if (w->sound == nullptr || w->failed || w->sound_ended) return false;
  if (bytes == 0) return true;
  if (!Start(w)) return false;
  if (w->pending != nullptr) {
    GstBuffer* first = w->pending;
    w->pending = nullptr;
    // The parked first frame goes in before any sound, so video keeps its place even if sound
    // arrives first.
    if (!Push(w, w->video, first)) return false;
  }
  // The data is copied, so the caller may reuse its buffer at once.
  GstBuffer* buffer = gst_buffer_new_memdup(data, bytes);
  const uint64_t samples = w->sound_bytes / w->sound_block;
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(samples, GST_SECOND, w->sound_rate);
  GST_BUFFER_DURATION(buffer) =
      gst_util_uint64_scale(samples + bytes / w->sound_block, GST_SECOND, w->sound_rate) - GST_BUFFER_PTS(buffer);
  w->sound_bytes += bytes;
  return Push(w, w->sound, buffer);
}

void EndSound(void* writer) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  // Repeated calls and writers without sound do nothing.
  if (w->sound == nullptr || w->sound_ended) return;
  w->sound_ended = true;
  gst_app_src_end_of_stream(w->sound);
}

// Starts the pipeline even if nothing was pushed, sends any parked frame and ends both streams. It
// then waits up to kFinishWait for end-of-stream or an error and frees the writer in every case.
// Returns true only when end-of-stream arrived without an earlier failure.
bool Close(void* writer) {
  GstAvi* w = static_cast<GstAvi*>(writer);
  Start(w);
  if (w->pending != nullptr && !w->failed) {
    GstBuffer* first = w->pending;
    w->pending = nullptr;
    Push(w, w->video, first);
  }
  gst_app_src_end_of_stream(w->video);
  EndSound(w);
  bool ok = !w->failed;
  if (ok) {
    GstMessage* m =
        gst_bus_timed_pop_filtered(w->bus, kFinishWait, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m != nullptr) gst_message_unref(m);
  }
  Free(w);
  return ok;
}

}  // namespace

// Looks up the element factory by name, initialising GStreamer first. False when initialisation
// fails or no factory has that name.
bool HaveElement(const char* factory) {
  if (!InitGst()) return false;
  GstElementFactory* f = gst_element_factory_find(factory);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

// The writer hands out frame targets, so callers can draw straight into pool buffers.
const AviWriterOps kGstAviWriter = {"gstreamer", "GStreamer avimux fed by appsrc", CanWrite, Open, AddSound,
                                    FrameTarget, PutFrame, PutSound, EndSound, Close};

}  // namespace zelk::output
