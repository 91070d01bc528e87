// Reading a 1280x720 MJPEG AVI (300 frames with 44.1 kHz stereo sound,
// made once per run by GStreamer's jpegenc and avimux), in frames/s: a
// plain GStreamer pipeline decoding it to raw frames (the decoder's own
// I420, and BGRA through videoconvert), next to our reader in this process
// and in its helper process, reading every frame by index in order. Each
// pass includes opening the file; the open alone is measured apart.
//
// BGRA is the fair peer: our reader delivers the same pixels, and jpegdec
// writes only I420 for such files, so both convert once. I420 shows the
// decoder alone. Besides frames/s of real time, "cpu_ms/frame" counts the
// processor time of this process and of the helpers it has ended, which a
// machine busy with other work disturbs less than real time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qelutil/media_readers/media_reader.h"
#include "tests/media_readers/gst_clips.h"

namespace {

constexpr int kFrames = 300;

// Removed at exit; declared before the clip's name so it goes after it.
std::string g_clip_path;
struct RemoveClip {
  ~RemoveClip() {
    if (!g_clip_path.empty()) std::remove(g_clip_path.c_str());
  }
} remove_clip;

const std::string& Clip() {
  static const std::string path = [] {
    std::string p = "/tmp/zelk-bench-mjpeg-" + std::to_string(getpid()) + ".avi";
    zelk::media_test::ClipRecipe recipe;
    recipe.container = zelk::media_test::Container::Avi;
    recipe.coding = zelk::media_test::Coding::Jpeg;
    recipe.width = 1280;
    recipe.height = 720;
    recipe.frames = kFrames;
    recipe.sound_rate = 44100;
    g_clip_path = p;
    if (!zelk::media_test::MakeClip(p, recipe)) p.clear();
    return p;
  }();
  return path;
}

// Processor time of this process and of its ended children, in ms.
double CpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

void SetCounters(benchmark::State& state, int frames, double cpu_ms) {
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms/frame"] = frames > 0 ? cpu_ms / frames : 0;
}

// filesrc → avidemux → jpegdec → [videoconvert → BGRA] → appsink, the
// audio stream to a fakesink; every frame pulled.
int PlainPipeline(bool to_bgra) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = zelk::media_test::AddElement(pipeline, "filesrc");
  GstElement* demux = zelk::media_test::AddElement(pipeline, "avidemux");
  GstElement* queue = zelk::media_test::AddElement(pipeline, "queue");
  GstElement* dec = zelk::media_test::AddElement(pipeline, "jpegdec");
  GstElement* sink = zelk::media_test::AddElement(pipeline, "appsink");
  g_object_set(src, "location", Clip().c_str(), nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), nullptr);
  gst_element_link(src, demux);
  gst_element_link(queue, dec);
  if (to_bgra) {
    GstElement* convert = zelk::media_test::AddElement(pipeline, "videoconvert");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
    g_object_set(sink, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_element_link_many(dec, convert, sink, nullptr);
  } else {
    gst_element_link(dec, sink);
  }
  struct Ends {
    GstElement* queue;
    GstElement* pipeline;
  } ends{queue, pipeline};
  g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                     auto* e = static_cast<Ends*>(data);
                     GstElement* target = e->queue;
                     if (std::string(GST_PAD_NAME(pad)).rfind("video", 0) != 0) {
                       target = gst_element_factory_make("fakesink", nullptr);
                       g_object_set(target, "sync", FALSE, "async", FALSE, nullptr);
                       gst_bin_add(GST_BIN(e->pipeline), target);
                       gst_element_sync_state_with_parent(target);
                     }
                     GstPad* sinkpad = gst_element_get_static_pad(target, "sink");
                     gst_pad_link(pad, sinkpad);
                     gst_object_unref(sinkpad);
                   }),
                   &ends);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  int frames = 0;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    benchmark::DoNotOptimize(gst_sample_get_buffer(s));
    gst_sample_unref(s);
    ++frames;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return frames;
}

void BM_MjpegAvi720_PlainPipelineI420(benchmark::State& state) {
  if (Clip().empty()) return state.SkipWithError("could not make the clip");
  int frames = 0;
  const double cpu0 = CpuMs();
  for (auto _ : state) frames += PlainPipeline(false);
  SetCounters(state, frames, CpuMs() - cpu0);
}

void BM_MjpegAvi720_PlainPipelineBGRA(benchmark::State& state) {
  if (Clip().empty()) return state.SkipWithError("could not make the clip");
  int frames = 0;
  const double cpu0 = CpuMs();
  for (auto _ : state) frames += PlainPipeline(true);
  SetCounters(state, frames, CpuMs() - cpu0);
}

void ReadThrough(benchmark::State& state, const zelk::media::MediaReaderOps& ops) {
  if (Clip().empty()) return state.SkipWithError("could not make the clip");
  int frames = 0;
  const double cpu0 = CpuMs();
  for (auto _ : state) {
    zelk::media::MediaVideo* v = ops.open_video(zelk::media::MediaKind::Avi, Clip().c_str(), 0, 0, nullptr);
    if (v == nullptr) return state.SkipWithError("reader did not open the clip");
    const uint32_t n = ops.video_info(v)->frame_count;
    for (uint32_t k = 0; k < n; ++k) {
      zelk::media::FrameResult result;
      benchmark::DoNotOptimize(ops.get_frame(v, k, &result));
      ++frames;
    }
    ops.close_video(v);
  }
  SetCounters(state, frames, CpuMs() - cpu0);
}

void BM_MjpegAvi720_ReaderInProcess(benchmark::State& state) { ReadThrough(state, zelk::media::kGstMediaReader); }
void BM_MjpegAvi720_ReaderGuarded(benchmark::State& state) { ReadThrough(state, zelk::media::kGuardedMediaReader); }

void OpenOnly(benchmark::State& state, const zelk::media::MediaReaderOps& ops) {
  if (Clip().empty()) return state.SkipWithError("could not make the clip");
  for (auto _ : state) {
    zelk::media::MediaVideo* v = ops.open_video(zelk::media::MediaKind::Avi, Clip().c_str(), 0, 0, nullptr);
    if (v == nullptr) return state.SkipWithError("reader did not open the clip");
    ops.close_video(v);
  }
}
void BM_MjpegAvi720_OpenInProcess(benchmark::State& state) { OpenOnly(state, zelk::media::kGstMediaReader); }
void BM_MjpegAvi720_OpenGuarded(benchmark::State& state) { OpenOnly(state, zelk::media::kGuardedMediaReader); }

BENCHMARK(BM_MjpegAvi720_PlainPipelineI420)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MjpegAvi720_PlainPipelineBGRA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MjpegAvi720_ReaderInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MjpegAvi720_ReaderGuarded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MjpegAvi720_OpenInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_MjpegAvi720_OpenGuarded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
