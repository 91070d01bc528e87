// The GStreamer media reader. One pipeline per open reader:
//
//   filesrc → avidemux | qtdemux | decodebin → (pad-added) per stream:
//     the wanted stream:  queue → [decodebin] → videoconvert | audioconvert
//                         → capsfilter → appsink "Media Reader"
//     every other stream: queue (leaky) → fakesink
//
// Every pad is linked (unlinked pads stall a demuxer or decodebin), the
// pipeline runs without a clock so it goes as fast as we take samples, and
// every wait for the pipeline (samples, state, end) has a time limit.

#include "qelutil/media_readers/gst_reader.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qelutil/media_readers/frame_slots.h"
#include "qelutil/media_readers/mpeg_rate.h"

namespace zelk::media {
namespace {

// Time limits. A sample normally arrives in milliseconds; these only
// bound a pipeline that stopped making progress.
constexpr gint64 kOpenLimitNs = 15 * GST_SECOND;
constexpr gint64 kSampleLimitNs = 10 * GST_SECOND;
constexpr GstClockTime kPollNs = 20 * GST_MSECOND;
// While the pipeline has not yet linked our sink: short, as the wait is
// part of every open.
constexpr GstClockTime kLinkPollNs = 2 * GST_MSECOND;
// A sample that starts no later than this after the target still counts
// as the target's frame.
constexpr GstClockTime kFrameSlackNs = 500 * GST_USECOND;

// appsink also calls itself at the end while it is not yet running, so
// only a running one is believed.
bool SinkAtEnd(GstElement* sink) {
  return GST_STATE(sink) >= GST_STATE_PAUSED && gst_app_sink_is_eos(GST_APP_SINK(sink));
}

bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

uint64_t FileSize(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void Reduce(uint32_t* num, uint32_t* den) {
  uint32_t a = *num, b = *den;
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  if (a > 1) {
    *num /= a;
    *den /= a;
  }
}

enum class Want { Video, Audio };

// One pipeline and what its streaming threads found. Fields under `lock`
// are written from pad-added handlers on streaming threads.
class Pipeline {
 public:
  Pipeline(MediaKind kind, Want want, uint32_t track, FrameSlots* slots = nullptr)
      : kind_(kind), want_(want), track_(track), slots_(slots) {}
  ~Pipeline() { Stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Builds the pipeline and runs it until the first sample of the wanted
  // stream is held (returned by TakeSample). False on any failure.
  bool Start(const std::string& path);
  void Stop();

  // The next sample of the wanted stream, or null at the end of the stream
  // (ended() then says true), on an error or when none came in time.
  GstSample* Pull();
  // Flushing, accurate seek to a stream time. False when the pipeline
  // refused it.
  bool Seek(GstClockTime stream_time);

  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  GstClockTime first_pts() const { return first_pts_; }
  GstSample* first_sample() const { return first_sample_; }
  GstSample* TakeFirstSample() {
    GstSample* s = first_sample_;
    first_sample_ = nullptr;
    return s;
  }
  // Duration of the wanted stream in frames (video) or nanoseconds, from
  // the stream's own pad; -1 when unknown.
  gint64 QueryDuration(GstFormat format);

  // Found by the streaming threads (read after Start).
  bool has_audio() {
    std::lock_guard<std::mutex> g(lock_);
    return audio_streams_ > 0;
  }
  bool has_video() {
    std::lock_guard<std::mutex> g(lock_);
    return video_streams_ > 0;
  }
  // Caps of the wanted stream as the container or decodebin gave them.
  GstCaps* stream_caps() {
    std::lock_guard<std::mutex> g(lock_);
    return stream_caps_ != nullptr ? gst_caps_ref(stream_caps_) : nullptr;
  }
  // Caps of the first video stream (for the sound reader's frame time).
  GstCaps* video_caps() {
    std::lock_guard<std::mutex> g(lock_);
    return video_caps_ != nullptr ? gst_caps_ref(video_caps_) : nullptr;
  }
  int error_code() const { return error_code_; }
  bool wanted_not_decodable() {
    std::lock_guard<std::mutex> g(lock_);
    return wanted_undecodable_;
  }

 private:
  static void OnFrontPad(GstElement* element, GstPad* pad, gpointer self);
  static void OnInnerPad(GstElement* element, GstPad* pad, gpointer self);
  static void OnNoMorePads(GstElement* element, gpointer self);
  static void OnUnknownType(GstElement* element, GstPad* pad, GstCaps* caps, gpointer self);
  static void OnInnerUnknownType(GstElement* element, GstPad* pad, GstCaps* caps, gpointer self);
  static GstPadProbeReturn OnSinkQuery(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  void LinkFrontPad(GstPad* pad);
  // need_queue: the pad is a demuxer's, whose thread must not wait on
  // our conversion (decodebin's pads have queues of their own).
  void LinkToSink(GstPad* pad, GstCaps* raw_caps, bool need_queue);
  void Drain(GstPad* pad);
  bool LinkChain(GstPad* pad, std::initializer_list<GstElement*> chain);
  // Reads the bus: true when an error or the end of the stream was seen.
  void DrainBus();

  MediaKind kind_;
  Want want_;
  uint32_t track_;  // 1-based audio stream to read
  FrameSlots* slots_;  // memory offered for frames, or null
  GstElement* pipeline_ = nullptr;
  GstElement* appsink_ = nullptr;
  GstBus* bus_ = nullptr;
  GstSample* first_sample_ = nullptr;
  GstClockTime first_pts_ = GST_CLOCK_TIME_NONE;
  bool ended_ = false;
  bool failed_ = false;
  int error_code_ = 0;

  std::mutex lock_;
  int audio_streams_ = 0;
  int video_streams_ = 0;
  bool wanted_linked_ = false;
  bool wanted_undecodable_ = false;
  bool front_done_ = false;  // the front element added all its pads
  GstPad* wanted_pad_ = nullptr;  // the container's pad of the wanted stream
  GstCaps* stream_caps_ = nullptr;
  GstCaps* video_caps_ = nullptr;
};

GstElement* Make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

bool Pipeline::Start(const std::string& path) {
  pipeline_ = gst_pipeline_new("qel-media-reader");
  GstElement* source = Make("filesrc");
  const char* front_factory = kind_ == MediaKind::Avi         ? "avidemux"
                              : kind_ == MediaKind::QuickTime ? "qtdemux"
                                                              : "decodebin";
  GstElement* front = Make(front_factory);
  if (pipeline_ == nullptr || source == nullptr || front == nullptr) {
    if (source != nullptr) gst_object_unref(source);
    if (front != nullptr) gst_object_unref(front);
    failed_ = true;
    return false;
  }
  // No clock: the pipeline runs as fast as the reader takes samples.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline_), nullptr);
  g_object_set(source, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), source, front, nullptr);
  if (!gst_element_link(source, front)) {
    failed_ = true;
    return false;
  }
  g_signal_connect(front, "pad-added", G_CALLBACK(OnFrontPad), this);
  g_signal_connect(front, "no-more-pads", G_CALLBACK(OnNoMorePads), this);
  if (kind_ == MediaKind::Any) {
    g_signal_connect(front, "unknown-type", G_CALLBACK(OnUnknownType), this);
  }
  bus_ = gst_element_get_bus(pipeline_);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    failed_ = true;
    return false;
  }
  // Wait for the first sample of the wanted stream, giving up early when
  // the front element has shown all its streams and none is ours.
  const gint64 deadline = g_get_monotonic_time() + kOpenLimitNs / 1000;
  while (g_get_monotonic_time() < deadline) {
    GstElement* sink = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (appsink_ != nullptr) sink = GST_ELEMENT(gst_object_ref(appsink_));
      if (wanted_undecodable_ || (front_done_ && !wanted_linked_)) {
        failed_ = true;
      }
    }
    if (failed_) {
      if (sink != nullptr) gst_object_unref(sink);
      return false;
    }
    if (sink != nullptr) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPollNs);
      const bool eos = s == nullptr && SinkAtEnd(sink);
      gst_object_unref(sink);
      if (s != nullptr) {
        first_sample_ = s;
        GstBuffer* b = gst_sample_get_buffer(s);
        first_pts_ = (b != nullptr && GST_BUFFER_PTS_IS_VALID(b)) ? GST_BUFFER_PTS(b) : 0;
        return true;
      }
      if (eos) {
        ended_ = true;
        return false;
      }
    } else {
      g_usleep(kLinkPollNs / 1000);
    }
    DrainBus();
    if (failed_ || ended_) { return false;}
  }
  failed_ = true;
  return false;
}

void Pipeline::Stop() {
  if (first_sample_ != nullptr) gst_sample_unref(first_sample_);
  first_sample_ = nullptr;
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  if (bus_ != nullptr) gst_object_unref(bus_);
  bus_ = nullptr;
  std::lock_guard<std::mutex> g(lock_);
  if (appsink_ != nullptr) gst_object_unref(appsink_);
  appsink_ = nullptr;
  if (wanted_pad_ != nullptr) gst_object_unref(wanted_pad_);
  wanted_pad_ = nullptr;
  if (stream_caps_ != nullptr) gst_caps_unref(stream_caps_);
  stream_caps_ = nullptr;
  if (video_caps_ != nullptr) gst_caps_unref(video_caps_);
  video_caps_ = nullptr;
}

void Pipeline::DrainBus() {
  if (bus_ == nullptr) return;
  while (GstMessage* m = gst_bus_pop_filtered(
             bus_, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      if (error != nullptr) {
        error_code_ = error->code;
        g_error_free(error);
      }
      failed_ = true;
    } else {
      ended_ = true;
    }
    gst_message_unref(m);
  }
}

GstSample* Pipeline::Pull() {
  if (appsink_ == nullptr) return nullptr;
  const gint64 deadline = g_get_monotonic_time() + kSampleLimitNs / 1000;
  while (true) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink_), kPollNs);
    if (s != nullptr) return s;
    if (SinkAtEnd(appsink_)) {
      ended_ = true;
      return nullptr;
    }
    DrainBus();
    // An error upstream: what the queues already hold is still delivered
    // above; once they are empty the stream is over.
    if (failed_ || g_get_monotonic_time() >= deadline) return nullptr;
  }
}

bool Pipeline::Seek(GstClockTime stream_time) {
  if (pipeline_ == nullptr || failed_) return false;
  ended_ = false;
  const bool ok = gst_element_seek_simple(
      pipeline_, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      static_cast<gint64>(stream_time));
  return ok;
}

gint64 Pipeline::QueryDuration(GstFormat format) {
  GstPad* pad = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (wanted_pad_ != nullptr) pad = GST_PAD(gst_object_ref(wanted_pad_));
  }
  gint64 duration = -1;
  if (pad != nullptr) {
    if (!gst_pad_query_duration(pad, format, &duration)) duration = -1;
    gst_object_unref(pad);
  }
  if (duration < 0 && format == GST_FORMAT_TIME && pipeline_ != nullptr) {
    if (!gst_element_query_duration(pipeline_, format, &duration)) duration = -1;
  }
  return duration;
}

void Pipeline::OnNoMorePads(GstElement*, gpointer self) {
  auto* p = static_cast<Pipeline*>(self);
  std::lock_guard<std::mutex> g(p->lock_);
  p->front_done_ = true;
}

void Pipeline::OnUnknownType(GstElement*, GstPad*, GstCaps* caps, gpointer self) {
  // decodebin found a stream it has no decoder for; only matters when it is
  // the kind of stream we want and nothing else of that kind turned up.
  auto* p = static_cast<Pipeline*>(self);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = s != nullptr ? gst_structure_get_name(s) : nullptr;
  std::lock_guard<std::mutex> g(p->lock_);
  if (p->want_ == Want::Audio && StartsWith(name, "audio/")) ++p->audio_streams_;
  if (p->want_ == Want::Video && (StartsWith(name, "video/") || StartsWith(name, "image/"))) {
    ++p->video_streams_;
  }
}

void Pipeline::OnInnerUnknownType(GstElement*, GstPad*, GstCaps*, gpointer self) {
  // The machine has no decoder for the stream we want: fail the open now
  // rather than at its time limit.
  auto* p = static_cast<Pipeline*>(self);
  std::lock_guard<std::mutex> g(p->lock_);
  if (p->appsink_ == nullptr) p->wanted_undecodable_ = true;
}

bool Pipeline::LinkChain(GstPad* pad, std::initializer_list<GstElement*> chain) {
  for (GstElement* e : chain) {
    if (e == nullptr) {
      for (GstElement* f : chain) {
        if (f != nullptr) gst_object_unref(f);
      }
      return false;
    }
  }
  for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline_), e);
  GstElement* previous = nullptr;
  bool ok = true;
  for (GstElement* e : chain) {
    if (previous != nullptr && !gst_element_link(previous, e)) ok = false;
    previous = e;
  }
  // Downstream first, so nothing pushes into an element still in NULL.
  std::vector<GstElement*> reversed(chain.begin(), chain.end());
  std::reverse(reversed.begin(), reversed.end());
  for (GstElement* e : reversed) gst_element_sync_state_with_parent(e);
  GstPad* sinkpad = gst_element_get_static_pad(*chain.begin(), "sink");
  if (ok && sinkpad != nullptr) ok = gst_pad_link(pad, sinkpad) == GST_PAD_LINK_OK;
  if (sinkpad != nullptr) gst_object_unref(sinkpad);
  return ok;
}

void Pipeline::Drain(GstPad* pad) {
  // A leaky queue in front, so a stream we do not read never holds up the
  // demuxer's thread while the pipeline prerolls.
  GstElement* queue = Make("queue");
  GstElement* sink = Make("fakesink");
  if (queue != nullptr) g_object_set(queue, "leaky", 2, nullptr);
  if (sink != nullptr) g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  LinkChain(pad, {queue, sink});
}

void Pipeline::LinkToSink(GstPad* pad, GstCaps* raw_caps, bool need_queue) {
  GstElement* convert = Make(want_ == Want::Video ? "videoconvert" : "audioconvert");
  GstElement* filter = Make("capsfilter");
  GstElement* sink = Make("appsink", "Media Reader");
  GstCaps* wanted = nullptr;
  if (want_ == Want::Video) {
    // Blue, green, red and alpha; a decoder that can write BGRx itself
    // (jpegdec) does so and skips a conversion pass, the unused byte then
    // holding whatever the decoder wrote (has_alpha stays false).
    wanted = gst_caps_from_string("video/x-raw, format=(string){ BGRA, BGRx }");
  } else {
    // The source's rate; 8-bit sources stay 8-bit, everything else becomes
    // 16-bit; at most two channels.
    GstAudioInfo info;
    gst_audio_info_init(&info);
    const bool known = raw_caps != nullptr && gst_audio_info_from_caps(&info, raw_caps);
    const int depth = known ? GST_AUDIO_INFO_WIDTH(&info) : 16;
    const int channels = known ? std::clamp(GST_AUDIO_INFO_CHANNELS(&info), 1, 2) : 2;
    const int rate = known ? GST_AUDIO_INFO_RATE(&info) : 44100;
    wanted = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, depth == 8 ? "U8" : "S16LE",
                                 "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate,
                                 "channels", G_TYPE_INT, channels, nullptr);
  }
  if (filter != nullptr) g_object_set(filter, "caps", wanted, nullptr);
  // Conversion on every core (0 = as many threads as processors).
  if (convert != nullptr && want_ == Want::Video) g_object_set(convert, "n-threads", 0u, nullptr);
  gst_caps_unref(wanted);
  if (sink != nullptr) {
    g_object_set(sink, "sync", FALSE, "max-buffers", want_ == Want::Video ? 2u : 16u, "drop", FALSE,
                 "emit-signals", FALSE, nullptr);
    if (slots_ != nullptr && want_ == Want::Video) {
      GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
      gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, OnSinkQuery, this, nullptr);
      gst_object_unref(sinkpad);
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    if (sink != nullptr) appsink_ = GST_ELEMENT(gst_object_ref(sink));
  }
  const bool linked = need_queue ? LinkChain(pad, {Make("queue"), convert, filter, sink})
                                 : LinkChain(pad, {convert, filter, sink});
  if (!linked) {
    std::lock_guard<std::mutex> g(lock_);
    wanted_undecodable_ = true;
  }
}

// The sink's answer to the allocation query: a pool over the frame slots,
// so whatever writes the frames in front of the sink writes them there.
GstPadProbeReturn Pipeline::OnSinkQuery(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  GstVideoInfo vi;
  if (caps == nullptr || !gst_video_info_from_caps(&vi, caps) || GST_VIDEO_INFO_N_PLANES(&vi) != 1) {
    return GST_PAD_PROBE_OK;
  }
  GstBufferPool* pool = static_cast<Pipeline*>(self)->slots_->NewPool(GST_VIDEO_INFO_SIZE(&vi));
  if (pool == nullptr) return GST_PAD_PROBE_OK;
  gst_query_add_allocation_pool(query, pool, static_cast<guint>(GST_VIDEO_INFO_SIZE(&vi)), 0,
                                FrameSlots::kPoolBuffers);
  gst_object_unref(pool);
  return GST_PAD_PROBE_HANDLED;
}

void Pipeline::OnInnerPad(GstElement*, GstPad* pad, gpointer self) {
  auto* p = static_cast<Pipeline*>(self);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = s != nullptr ? gst_structure_get_name(s) : nullptr;
  const char* raw = p->want_ == Want::Video ? "video/x-raw" : "audio/x-raw";
  bool take = false;
  {
    std::lock_guard<std::mutex> g(p->lock_);
    take = StartsWith(name, raw) && p->appsink_ == nullptr;
  }
  if (take) {
    p->LinkToSink(pad, caps, false);
  } else {
    p->Drain(pad);
  }
  gst_caps_unref(caps);
}

void Pipeline::OnFrontPad(GstElement*, GstPad* pad, gpointer self) {
  static_cast<Pipeline*>(self)->LinkFrontPad(pad);
}

void Pipeline::LinkFrontPad(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = s != nullptr ? gst_structure_get_name(s) : "";
  const bool is_video = StartsWith(name, "video/") || StartsWith(name, "image/");
  const bool is_audio = StartsWith(name, "audio/");
  const bool is_raw = StartsWith(name, "video/x-raw") || StartsWith(name, "audio/x-raw");
  bool wanted = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (is_video) {
      ++video_streams_;
      if (video_caps_ == nullptr) video_caps_ = gst_caps_ref(caps);
      wanted = want_ == Want::Video && !wanted_linked_;
    }
    if (is_audio) {
      ++audio_streams_;
      wanted = want_ == Want::Audio && !wanted_linked_ &&
               static_cast<uint32_t>(audio_streams_) == std::max(track_, 1u);
    }
    // AVI sound must be PCM, as the container stores it.
    if (wanted && kind_ == MediaKind::Avi && want_ == Want::Audio && !is_raw) {
      wanted_undecodable_ = true;
      wanted = false;
    }
    // decodebin hands out raw streams; an encoded one it could not decode.
    if (wanted && kind_ == MediaKind::Any && !is_raw) wanted = false;
    if (wanted) {
      wanted_linked_ = true;
      wanted_pad_ = GST_PAD(gst_object_ref(pad));
      stream_caps_ = gst_caps_ref(caps);
    }
  }
  if (!wanted) {
    Drain(pad);
  } else if (is_raw) {
    LinkToSink(pad, caps, kind_ != MediaKind::Any);
  } else {
    GstElement* queue = Make("queue");
    GstElement* decoder = Make("decodebin");
    if (decoder != nullptr) {
      g_signal_connect(decoder, "pad-added", G_CALLBACK(OnInnerPad), this);
      g_signal_connect(decoder, "unknown-type", G_CALLBACK(OnInnerUnknownType), this);
    }
    if (!LinkChain(pad, {queue, decoder})) {
      std::lock_guard<std::mutex> g(lock_);
      wanted_undecodable_ = true;
    }
  }
  gst_caps_unref(caps);
}

bool EnsureGstreamer() {
  static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
  return ok;
}

GstClockTime SampleStart(GstSample* sample, GstClockTime base) {
  GstBuffer* b = gst_sample_get_buffer(sample);
  if (b == nullptr || !GST_BUFFER_PTS_IS_VALID(b)) return GST_CLOCK_TIME_NONE;
  const GstClockTime pts = GST_BUFFER_PTS(b);
  return pts > base ? pts - base : 0;
}

}  // namespace

void GstWarmUp(MediaKind kind) {
  if (!EnsureGstreamer()) return;
  const char* front = kind == MediaKind::Avi ? "avidemux" : kind == MediaKind::QuickTime ? "qtdemux" : "typefind";
  for (const char* factory : {"filesrc", front, "decodebin", "queue", "jpegdec", "videoconvert", "audioconvert",
                              "capsfilter", "appsink", "fakesink"}) {
    if (GstElement* e = gst_element_factory_make(factory, nullptr)) gst_object_unref(e);
  }
  // decodebin's first type finding on a file loads every type finder's
  // plug-in; behind a demuxer the caps are known and none is needed.
  if (kind != MediaKind::Any) return;
  GList* finders = gst_type_find_factory_get_list();
  for (GList* f = finders; f != nullptr; f = f->next) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(f->data))) gst_object_unref(loaded);
  }
  gst_plugin_feature_list_free(finders);
}

// ---- Video ---------------------------------------------------------------

struct GstVideoReader {
  MediaKind kind;
  std::string path;
  FrameSlots* slots = nullptr;
  Pipeline* pipeline = nullptr;
  VideoInfo info;
  std::vector<uint8_t> image;
  GstSample* pending = nullptr;  // pulled, not yet taken
  GstClockTime base = 0;         // stream time of the first frame
  GstClockTime previous_target = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  bool must_take = false;  // after a reposition, the first sample counts
  bool changed = false;             // the last Get wrote a new image
  // The image handed out without a copy: the sample itself, held mapped
  // until the next one replaces it.
  GstSample* shown = nullptr;
  GstMapInfo shown_map{};

  ~GstVideoReader() {
    ReleaseShown();
    if (pending != nullptr) gst_sample_unref(pending);
    delete pipeline;
  }

  void ReleaseShown() {
    if (shown == nullptr) return;
    gst_buffer_unmap(gst_sample_get_buffer(shown), &shown_map);
    gst_sample_unref(shown);
    shown = nullptr;
  }

  uint8_t* Image() {
    return shown != nullptr ? shown_map.data : image.data();
  }

  // Keeps the sample as the image when its rows lie exactly as ours do;
  // false when it has to be copied.
  bool Show(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo vi;
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&vi, caps)) return false;
    if (GST_VIDEO_INFO_WIDTH(&vi) != info.width || GST_VIDEO_INFO_HEIGHT(&vi) != info.height ||
        GST_VIDEO_INFO_PLANE_STRIDE(&vi, 0) != info.pitch || GST_VIDEO_INFO_PLANE_OFFSET(&vi, 0) != 0) {
      return false;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    if (map.size < static_cast<size_t>(info.pitch) * info.height) {
      gst_buffer_unmap(buffer, &map);
      return false;
    }
    ReleaseShown();
    shown = gst_sample_ref(sample);
    shown_map = map;
    return true;
  }

  void CopyImage(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo vi;
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&vi, caps)) return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&vi, 0));
    const size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&vi, 0);
    const size_t rows = std::min<size_t>(GST_VIDEO_INFO_HEIGHT(&vi), info.height);
    const size_t row_bytes = std::min<size_t>(static_cast<size_t>(GST_VIDEO_INFO_WIDTH(&vi)) * 4, info.pitch);
    for (size_t y = 0; y < rows; ++y) {
      const size_t from = offset + y * stride;
      if (from + row_bytes > map.size) break;  // short buffer: keep the rest
      std::memcpy(Image() + y * info.pitch, map.data + from, row_bytes);
    }
    gst_buffer_unmap(buffer, &map);
  }

  bool Restart() {
    if (pending != nullptr) gst_sample_unref(pending);
    pending = nullptr;
    delete pipeline;
    pipeline = new Pipeline(kind, Want::Video, 0, slots);
    if (!pipeline->Start(path)) return false;
    pending = pipeline->TakeFirstSample();
    return true;
  }

  // Makes sure `pending` holds the next sample; false at the end or on a
  // failure.
  bool Peek() {
    if (pending == nullptr) pending = pipeline->Pull();
    return pending != nullptr;
  }

  FrameResult Get(uint32_t index) {
    changed = false;
    const GstClockTime target = std::min<GstClockTime>(
        gst_util_uint64_scale_round(index, static_cast<guint64>(info.rate_den) * GST_SECOND, info.rate_num),
        GST_CLOCK_TIME_IS_VALID(duration) ? duration : GST_CLOCK_TIME_NONE);
    if (GST_CLOCK_TIME_IS_VALID(previous_target) && target < previous_target) {
      if (pending != nullptr) gst_sample_unref(pending);
      pending = nullptr;
      const bool moved = target != 0 && pipeline->Seek(base + target);
      if (!moved && !Restart()) {
        previous_target = GST_CLOCK_TIME_NONE;
        return FrameResult::Kept;
      }
      must_take = moved;
    }
    previous_target = target;
    // Take samples in order while they start no later than the target: a
    // target between two samples yields the earlier one. Only the last one
    // taken is copied out.
    GstSample* taken = nullptr;
    bool stream_stopped = false;
    while (true) {
      if (!Peek()) {
        stream_stopped = true;
        break;
      }
      const GstClockTime start = SampleStart(pending, base);
      const bool due = GST_CLOCK_TIME_IS_VALID(start) ? start <= target + kFrameSlackNs : taken == nullptr;
      if (!due && !must_take) break;
      must_take = false;
      if (taken != nullptr) gst_sample_unref(taken);
      taken = pending;
      pending = nullptr;
    }
    changed = taken != nullptr;
    if (taken != nullptr) {
      if (!Show(taken)) {
        if (shown != nullptr) {
          // The previous image moves to our buffer before it is released,
          // so a short copy still leaves a whole picture.
          std::memcpy(image.data(), shown_map.data, image.size());
          ReleaseShown();
        }
        CopyImage(taken);
      }
      gst_sample_unref(taken);
      return FrameResult::Delivered;
    }
    // Nothing new: the image already is the target's frame when the next
    // sample lies beyond it, and past the end of the stream the last frame
    // stays; otherwise reading failed and the previous image stays.
    if (!must_take && (!stream_stopped || pipeline->ended())) return FrameResult::Delivered;
    return FrameResult::Kept;
  }
};

namespace {

// The frame rate: the container's (an MPEG sequence header's code when the
// caps carry one), else the decoded caps', else the caller's, else a
// default of the kind.
void ChooseRate(MediaKind kind, GstCaps* stream_caps, GstCaps* raw_caps, GstSample* first, uint32_t default_num,
                uint32_t default_den, uint32_t* num, uint32_t* den) {
  *num = 0;
  *den = 1;
  auto from_caps = [&](GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint n = 0, d = 0;
    if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0) {
      *num = static_cast<uint32_t>(n);
      *den = static_cast<uint32_t>(d);
      return true;
    }
    return false;
  };
  if (stream_caps != nullptr && gst_caps_get_size(stream_caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(stream_caps, 0);
    gint version = 0;
    const GValue* data = gst_structure_get_value(s, "codec_data");
    if (gst_structure_has_name(s, "video/mpeg") && gst_structure_get_int(s, "mpegversion", &version) &&
        (version == 1 || version == 2) && data != nullptr && GST_VALUE_HOLDS_BUFFER(data)) {
      GstBuffer* b = gst_value_get_buffer(data);
      GstMapInfo map;
      if (b != nullptr && gst_buffer_map(b, &map, GST_MAP_READ)) {
        const bool ok = MpegFrameRateFromSequenceHeader(map.data, map.size, num, den);
        gst_buffer_unmap(b, &map);
        if (ok) return;
      }
    }
  }
  if (from_caps(stream_caps) || from_caps(raw_caps)) {
    // A container that stores 29.97 as a rounded fraction means NTSC.
    if (kind == MediaKind::QuickTime && *num != 30000 && std::fabs(double(*num) / *den - 30000.0 / 1001) < 0.001) {
      *num = 30000;
      *den = 1001;
    }
    Reduce(num, den);
    return;
  }
  if (kind == MediaKind::QuickTime) {
    *num = default_num != 0 ? default_num : 15;
    *den = default_num != 0 && default_den != 0 ? default_den : 1;
    Reduce(num, den);
    return;
  }
  GstBuffer* b = first != nullptr ? gst_sample_get_buffer(first) : nullptr;
  if (b != nullptr && GST_BUFFER_DURATION_IS_VALID(b) && GST_BUFFER_DURATION(b) > 0 &&
      GST_BUFFER_DURATION(b) < 100 * GST_SECOND) {
    // 10000000 / average frame time, in 100-nanosecond units.
    *num = 10000000;
    *den = static_cast<uint32_t>(std::max<GstClockTime>(GST_BUFFER_DURATION(b) / 100, 1));
    Reduce(num, den);
    return;
  }
  *num = 30000;
  *den = 1001;
}

}  // namespace

GstVideoReader* GstVideoOpen(MediaKind kind, const char* path, uint32_t default_rate_num,
                             uint32_t default_rate_den, FrameSlots* slots) {
  if (path == nullptr || !EnsureGstreamer()) return nullptr;
  const uint64_t size = FileSize(path);
  if (size == 0) return nullptr;
  auto* r = new GstVideoReader;
  r->kind = kind;
  r->path = path;
  r->slots = slots;
  if (!r->Restart()) {
    delete r;
    return nullptr;
  }
  GstSample* first = r->pending;
  GstVideoInfo vi;
  GstCaps* raw_caps = gst_sample_get_caps(first);
  if (raw_caps == nullptr || !gst_video_info_from_caps(&vi, raw_caps) || GST_VIDEO_INFO_WIDTH(&vi) <= 0 ||
      GST_VIDEO_INFO_HEIGHT(&vi) <= 0 || GST_VIDEO_INFO_WIDTH(&vi) > 32768 || GST_VIDEO_INFO_HEIGHT(&vi) > 32768) {
    delete r;
    return nullptr;
  }
  VideoInfo& info = r->info;
  info.width = GST_VIDEO_INFO_WIDTH(&vi);
  info.height = GST_VIDEO_INFO_HEIGHT(&vi);
  info.pitch = info.width * 4;
  info.bits = 32;
  r->base = r->pipeline->first_pts();
  GstCaps* stream_caps = r->pipeline->stream_caps();
  // Alpha is whatever the decoded stream carried before our conversion.
  if (stream_caps != nullptr && gst_caps_get_size(stream_caps) > 0) {
    GstVideoInfo source_info;
    if (gst_video_info_from_caps(&source_info, stream_caps)) {
      info.has_alpha = GST_VIDEO_INFO_HAS_ALPHA(&source_info);
    }
  }
  ChooseRate(kind, stream_caps, raw_caps, first, default_rate_num, default_rate_den, &info.rate_num,
             &info.rate_den);
  if (stream_caps != nullptr) gst_caps_unref(stream_caps);
  info.has_sound = r->pipeline->has_audio();
  info.file_size = size;
  // Frame count: in frames when the container can say so, else from the
  // duration, rounded to the nearest frame (a duration kept in whole
  // nanoseconds falls a hair short of n frames at rates like 30000/1001).
  gint64 frames = r->pipeline->QueryDuration(GST_FORMAT_DEFAULT);
  const gint64 duration = r->pipeline->QueryDuration(GST_FORMAT_TIME);
  if (duration > 0) r->duration = static_cast<GstClockTime>(duration);
  if (frames <= 0) {
    const gint64 d = duration > 0 ? duration : GST_SECOND;
    frames = static_cast<gint64>(
        gst_util_uint64_scale_round(static_cast<guint64>(d), info.rate_num, static_cast<guint64>(info.rate_den) * GST_SECOND));
  }
  info.frame_count = static_cast<uint32_t>(std::clamp<gint64>(frames, 1, 0x7fffffff));
  info.frame_bytes = static_cast<uint32_t>(std::min<uint64_t>(size / info.frame_count, 0xffffffffu));
  r->image.assign(static_cast<size_t>(info.pitch) * info.height, 0);
  return r;
}

const VideoInfo* GstVideoInfoOf(const GstVideoReader* r) { return &r->info; }

const uint8_t* GstVideoGet(GstVideoReader* r, uint32_t index, FrameResult* result) {
  const FrameResult got = r->Get(index);
  if (result != nullptr) *result = got;
  return r->Image();
}

bool GstVideoChanged(const GstVideoReader* r) { return r->changed; }

void GstVideoClose(GstVideoReader* r) { delete r; }

struct GstImageHold {
  GstSample* sample;
};

GstImageHold* GstVideoHoldImage(GstVideoReader* r) {
  if (r->shown == nullptr) return nullptr;
  return new GstImageHold{gst_sample_ref(r->shown)};
}

void GstImageRelease(GstImageHold* hold) {
  if (hold == nullptr) return;
  gst_sample_unref(hold->sample);
  delete hold;
}

// ---- Sound ---------------------------------------------------------------

struct GstSoundReader {
  MediaKind kind;
  std::string path;
  uint32_t track = 0;
  Pipeline* pipeline = nullptr;
  SoundInfo info;
  GstSample* current = nullptr;  // sample being copied out
  size_t current_offset = 0;
  uint64_t position = 0;  // bytes delivered since the start
  bool ended = false;

  ~GstSoundReader() {
    if (current != nullptr) gst_sample_unref(current);
    delete pipeline;
  }

  bool Restart() {
    if (current != nullptr) gst_sample_unref(current);
    current = nullptr;
    current_offset = 0;
    ended = false;
    delete pipeline;
    pipeline = new Pipeline(kind, Want::Audio, track);
    if (!pipeline->Start(path)) return false;
    current = pipeline->TakeFirstSample();
    return true;
  }

  // Byte position of a sample's start, from its time stamp.
  uint64_t BytePosition(GstSample* s) const {
    GstBuffer* b = gst_sample_get_buffer(s);
    if (b == nullptr || !GST_BUFFER_PTS_IS_VALID(b)) return position;
    const GstClockTime pts = GST_BUFFER_PTS(b) > pipeline->first_pts() ? GST_BUFFER_PTS(b) - pipeline->first_pts() : 0;
    return gst_util_uint64_scale_round(pts, info.rate, GST_SECOND) * info.block;
  }

  uint32_t Get(uint8_t* dst, uint32_t bytes) {
    bytes -= bytes % info.block;
    const uint64_t left = info.total_bytes > position ? info.total_bytes - position : 0;
    if (bytes > left) bytes = static_cast<uint32_t>(left);
    uint32_t done = 0;
    while (done < bytes) {
      if (current == nullptr && !ended) {
        if (pipeline == nullptr) break;
        current = pipeline->Pull();
        current_offset = 0;
        if (current == nullptr) {
          if (!pipeline->ended()) break;  // failure: short count
          ended = true;
        }
      }
      if (current == nullptr) {
        // The stream has ended: zeros up to the total.
        std::memset(dst + done, 0, bytes - done);
        done = bytes;
        break;
      }
      GstBuffer* b = gst_sample_get_buffer(current);
      GstMapInfo map;
      if (b == nullptr || !gst_buffer_map(b, &map, GST_MAP_READ)) {
        gst_sample_unref(current);
        current = nullptr;
        continue;
      }
      const size_t have = map.size > current_offset ? map.size - current_offset : 0;
      const size_t take = std::min<size_t>(have, bytes - done);
      std::memcpy(dst + done, map.data + current_offset, take);
      gst_buffer_unmap(b, &map);
      done += static_cast<uint32_t>(take);
      current_offset += take;
      if (current_offset >= map.size) {
        gst_sample_unref(current);
        current = nullptr;
      }
    }
    position += done;
    return done;
  }

  void SeekTo(uint64_t byte_position) {
    byte_position -= byte_position % info.block;
    byte_position = std::min(byte_position, info.total_bytes);
    const GstClockTime t = gst_util_uint64_scale(byte_position / info.block, GST_SECOND, info.rate);
    if (current != nullptr) gst_sample_unref(current);
    current = nullptr;
    current_offset = 0;
    ended = false;
    const bool moved = byte_position != 0 && pipeline != nullptr && pipeline->Seek(pipeline->first_pts() + t);
    if (!moved) {
      if (!Restart()) {
        position = byte_position;
        return;
      }
    } else {
      current = pipeline->Pull();
    }
    // Drop what lies before the position inside the first sample(s).
    position = current != nullptr ? BytePosition(current) : byte_position;
    while (current != nullptr && position < byte_position) {
      GstBuffer* b = gst_sample_get_buffer(current);
      const uint64_t size = b != nullptr ? gst_buffer_get_size(b) : 0;
      if (position + size <= byte_position) {
        position += size;
        gst_sample_unref(current);
        current = pipeline->Pull();
        if (current != nullptr) position = std::max(position, BytePosition(current));
      } else {
        current_offset = static_cast<size_t>(byte_position - position);
        position = byte_position;
      }
    }
    position = byte_position;
  }
};

GstSoundReader* GstSoundOpen(MediaKind kind, const char* path, uint32_t track, int* error_code) {
  if (error_code != nullptr) *error_code = 0;
  if (path == nullptr || !EnsureGstreamer() || FileSize(path) == 0) return nullptr;
  auto* r = new GstSoundReader;
  r->kind = kind;
  r->path = path;
  r->track = std::max(track, 1u);
  if (!r->Restart()) {
    if (error_code != nullptr && r->pipeline != nullptr && r->pipeline->has_audio()) {
      *error_code = r->pipeline->error_code() != 0 ? r->pipeline->error_code() : -1;
    }
    delete r;
    return nullptr;
  }
  GstAudioInfo ai;
  GstCaps* caps = gst_sample_get_caps(r->current);
  if (caps == nullptr || !gst_audio_info_from_caps(&ai, caps) || GST_AUDIO_INFO_RATE(&ai) <= 0) {
    delete r;
    return nullptr;
  }
  SoundInfo& info = r->info;
  info.rate = static_cast<uint32_t>(GST_AUDIO_INFO_RATE(&ai));
  info.bits = static_cast<uint32_t>(GST_AUDIO_INFO_WIDTH(&ai));
  info.channels = static_cast<uint32_t>(GST_AUDIO_INFO_CHANNELS(&ai));
  info.block = info.bits * info.channels / 8;
  // Total = duration × bytes per second, in whole sample frames rounded to
  // the nearest (durations are kept in whole nanoseconds).
  const gint64 duration = r->pipeline->QueryDuration(GST_FORMAT_TIME);
  if (duration > 0) {
    info.total_bytes = gst_util_uint64_scale_round(static_cast<guint64>(duration), info.rate, GST_SECOND) * info.block;
  }
  if (GstCaps* vc = r->pipeline->video_caps()) {
    gint n = 0, d = 0;
    if (gst_caps_get_size(vc) > 0 && gst_structure_get_fraction(gst_caps_get_structure(vc, 0), "framerate", &n, &d) &&
        n > 0 && d > 0) {
      info.video_rate_num = static_cast<uint32_t>(n);
      info.video_rate_den = static_cast<uint32_t>(d);
    }
    gst_caps_unref(vc);
  }
  return r;
}

const SoundInfo* GstSoundInfoOf(const GstSoundReader* r) { return &r->info; }

uint32_t GstSoundGet(GstSoundReader* r, void* destination, uint32_t bytes) {
  return r->Get(static_cast<uint8_t*>(destination), bytes);
}

void GstSoundSeek(GstSoundReader* r, uint64_t byte_position) { r->SeekTo(byte_position); }

void GstSoundClose(GstSoundReader* r) { delete r; }

}  // namespace zelk::media
