// Clips of known content made by GStreamer's own muxers and encoders
// (appsrc → [jpegenc] → avimux | qtmux → filesink), and GStreamer's own
// decode of a file, for checking our readers against both.
#ifndef ZELK_TESTS_MEDIA_READERS_GST_CLIPS_H
#define ZELK_TESTS_MEDIA_READERS_GST_CLIPS_H

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zelk::media_test {

enum class Container { Avi, Mov };
enum class Coding { Raw, Jpeg };

// Describes one test clip. The defaults give a 64×48, 30-frame AVI of raw BGR at 25 frames per
// second with 8 kHz stereo sound.
struct ClipRecipe {
  Container container = Container::Avi;
  Coding coding = Coding::Raw;
  int width = 64;
  int height = 48;
  int frames = 30;
  int rate_num = 25;
  int rate_den = 1;
  int sound_rate = 8000;  // 0: no sound track
  int sound_channels = 2;
  // Frame start times in milliseconds when the frames are not evenly
  // spaced (empty: k × frame time); the last frame lasts one frame time.
  std::vector<int> times_ms;
};

// Frame k's pixel (x, y) in blue, green, red order.
inline void PatternPixel(int x, int y, int k, uint8_t* bgr) {
  // Each channel wraps modulo 256 through the uint8_t cast and shifts with k, so consecutive
  // frames differ and a reader's output can be compared pixel by pixel against this function.
  bgr[0] = static_cast<uint8_t>(x * 3 + k * 7);
  bgr[1] = static_cast<uint8_t>(y * 5 + k);
  bgr[2] = static_cast<uint8_t>((x ^ y) + k * 13);
}

// Sample frame i of the sound: 16-bit values per channel.
inline int16_t PatternSample(int64_t i, int channel) {
  // Channel 1 is offset by 1000 and scaled by -3, so the two channels never carry the same values
  // and a channel swap shows up.
  return static_cast<int16_t>((i * 37 + channel * 1000) * (channel == 0 ? 1 : -3));
}

inline std::vector<uint8_t> PatternSound(const ClipRecipe& recipe) {
  // The sound lasts as long as the video. With the defaults this is 30 × 8000 × 1 / 25 = 9600
  // sample frames, or 9600 × 2 channels × 2 bytes = 38400 bytes.
  const int64_t samples = int64_t(recipe.frames) * recipe.sound_rate * recipe.rate_den / recipe.rate_num;
  std::vector<uint8_t> bytes(static_cast<size_t>(samples * recipe.sound_channels * 2));
  for (int64_t i = 0; i < samples; ++i) {
    for (int c = 0; c < recipe.sound_channels; ++c) {
      const int16_t v = PatternSample(i, c);
      // Samples are interleaved, with channel 0 first within each sample frame, and stored as the
      // raw bytes of each int16_t.
      std::memcpy(&bytes[size_t((i * recipe.sound_channels + c) * 2)], &v, 2);
    }
  }
  return bytes;
}

inline bool RunUntilEos(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // Blocks until an end-of-stream or an error reaches the bus, giving up after 30 seconds. Only an
  // end-of-stream counts as success, so a timeout also returns false.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m != nullptr) gst_message_unref(m);
  gst_object_unref(bus);
  return ok;
}

inline GstElement* AddElement(GstElement* pipeline, const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e != nullptr) gst_bin_add(GST_BIN(pipeline), e);
  return e;
}

// Links an element to a new pad of the muxer made from the named template.
inline bool LinkToMux(GstElement* from, GstElement* mux, const char* pad_template) {
  // The muxer makes request pads on demand from the named template. The local references are
  // dropped afterwards because the muxer keeps the requested pad as its own.
  GstPad* sinkpad = gst_element_request_pad_simple(mux, pad_template);
  GstPad* srcpad = gst_element_get_static_pad(from, "src");
  const bool ok = sinkpad != nullptr && srcpad != nullptr && gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
  if (sinkpad != nullptr) gst_object_unref(sinkpad);
  if (srcpad != nullptr) gst_object_unref(srcpad);
  return ok;
}

// Writes the clip; false when GStreamer refused.
inline bool MakeClip(const std::string& path, const ClipRecipe& recipe) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* vsrc = AddElement(pipeline, "appsrc");
  GstElement* mux = AddElement(pipeline, recipe.container == Container::Avi ? "avimux" : "qtmux");
  GstElement* sink = AddElement(pipeline, "filesink");
  g_object_set(sink, "location", path.c_str(), nullptr);
  // The movie header in front, so a cut-short movie still opens.
  if (recipe.container == Container::Mov) g_object_set(mux, "faststart", TRUE, nullptr);
  GstCaps* vcaps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                                       recipe.width, "height", G_TYPE_INT, recipe.height, "framerate",
                                       GST_TYPE_FRACTION, recipe.rate_num, recipe.rate_den, nullptr);
  g_object_set(vsrc, "caps", vcaps, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(vcaps);
  bool ok = true;
  if (recipe.coding == Coding::Jpeg || recipe.container == Container::Mov) {
    // qtmux takes no raw BGR; JPEG there as well.
    GstElement* convert = AddElement(pipeline, "videoconvert");
    GstElement* enc = AddElement(pipeline, "jpegenc");
    // videoconvert turns the BGR input into a format jpegenc accepts, and the encoded frames then
    // reach the muxer.
    ok = gst_element_link_many(vsrc, convert, enc, nullptr) && LinkToMux(enc, mux, "video_%u");
  } else {
    ok = LinkToMux(vsrc, mux, "video_%u");
  }
  ok = ok && gst_element_link(mux, sink);
  GstElement* asrc = nullptr;
  if (recipe.sound_rate > 0) {
    asrc = AddElement(pipeline, "appsrc");
    GstCaps* acaps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                         "interleaved", "rate", G_TYPE_INT, recipe.sound_rate, "channels", G_TYPE_INT,
                                         recipe.sound_channels, nullptr);
    g_object_set(asrc, "caps", acaps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(acaps);
    ok = ok && LinkToMux(asrc, mux, "audio_%u");
  }
  // A link failure or a refused state change tears down the whole pipeline, which also releases
  // every element added to it.
  if (!ok || gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return false;
  }
  const std::vector<uint8_t> sound = recipe.sound_rate > 0 ? PatternSound(recipe) : std::vector<uint8_t>();
  const size_t sound_block = size_t(recipe.sound_channels) * 2;
  const int64_t total_samples = int64_t(sound.size() / (sound_block == 0 ? 1 : sound_block));
  for (int k = 0; k < recipe.frames; ++k) {
    const size_t row = size_t(recipe.width) * 3;
    // Rows are padded to a multiple of 4 bytes, the layout GStreamer assumes for BGR. Width 64
    // gives 192 bytes; width 63 gives 189, rounded up to 192. The pad bytes stay zero from the
    // memset.
    const size_t stride = (row + 3) & ~size_t(3);
    GstBuffer* b = gst_buffer_new_allocate(nullptr, stride * recipe.height, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    std::memset(map.data, 0, map.size);
    for (int y = 0; y < recipe.height; ++y) {
      for (int x = 0; x < recipe.width; ++x) PatternPixel(x, y, k, map.data + y * stride + x * 3);
    }
    gst_buffer_unmap(b, &map);
    // At 25/1, frame 3 starts at 3 × 40 ms = 120 ms and lasts 40 ms. Scaling k+1 and subtracting
    // keeps the durations adding up exactly even when a frame time is not a whole number of
    // nanoseconds.
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(k, GST_SECOND * recipe.rate_den, recipe.rate_num);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale(k + 1, GST_SECOND * recipe.rate_den, recipe.rate_num) - GST_BUFFER_PTS(b);
    if (size_t(k) < recipe.times_ms.size()) {
      GST_BUFFER_PTS(b) = GstClockTime(recipe.times_ms[k]) * GST_MSECOND;
      // The last listed frame keeps the one-frame-time duration computed above, because there is
      // no following start time to subtract.
      if (size_t(k) + 1 < recipe.times_ms.size()) {
        GST_BUFFER_DURATION(b) = GstClockTime(recipe.times_ms[k + 1] - recipe.times_ms[k]) * GST_MSECOND;
      }
    }
    gst_app_src_push_buffer(GST_APP_SRC(vsrc), b);
    if (asrc != nullptr) {
      // The stretch of sound that belongs to frame k.
      const int64_t from = total_samples * k / recipe.frames;
      const int64_t to = total_samples * (k + 1) / recipe.frames;
      GstBuffer* a = gst_buffer_new_memdup(sound.data() + from * sound_block, size_t(to - from) * sound_block);
      GST_BUFFER_PTS(a) = gst_util_uint64_scale(from, GST_SECOND, recipe.sound_rate);
      GST_BUFFER_DURATION(a) = gst_util_uint64_scale(to, GST_SECOND, recipe.sound_rate) - GST_BUFFER_PTS(a);
      gst_app_src_push_buffer(GST_APP_SRC(asrc), a);
    }
  }
  // Both sources must signal end-of-stream before the muxer can finish its streams and the
  // end-of-stream reaches the bus.
  gst_app_src_end_of_stream(GST_APP_SRC(vsrc));
  if (asrc != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(asrc));
  ok = RunUntilEos(pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// GStreamer's own decode of the file's video as 32-bit frames (BGRA, or
// BGRx where the decoder writes that itself), tightly packed (width × 4
// per row): filesrc → decodebin → videoconvert → appsink.
inline std::vector<std::vector<uint8_t>> ReferenceFrames(const std::string& path, int* width = nullptr,
                                                         int* height = nullptr) {
  gst_init(nullptr, nullptr);
  std::vector<std::vector<uint8_t>> frames;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = AddElement(pipeline, "filesrc");
  GstElement* dec = AddElement(pipeline, "decodebin");
  GstElement* convert = AddElement(pipeline, "videoconvert");
  GstElement* sink = AddElement(pipeline, "appsink");
  g_object_set(src, "location", path.c_str(), nullptr);
  // The appsink caps force videoconvert to output one of the two 32-bit layouts, whatever the
  // decoder produces.
  GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string){ BGRA, BGRx }");
  g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
  gst_caps_unref(caps);
  // decodebin's source pads appear only once it has identified the streams, so its link to
  // videoconvert is made in the pad-added handler below.
  gst_element_link(src, dec);
  gst_element_link(convert, sink);
  struct Link {
    GstElement* convert;
    GstElement* pipeline;
  } link{convert, pipeline};
  g_signal_connect(dec, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                     auto* l = static_cast<Link*>(data);
                     GstCaps* c = gst_pad_get_current_caps(pad);
                     const char* name = gst_structure_get_name(gst_caps_get_structure(c, 0));
                     GstPad* target = nullptr;
                     if (std::strncmp(name, "video/", 6) == 0) {
                       target = gst_element_get_static_pad(l->convert, "sink");
                     } else {
                       // Each non-video stream gets its own fakesink so that decodebin's other
                       // pads are consumed. With sync and async off, the sink neither waits on the
                       // clock nor holds up the state change, and syncing its state brings it up
                       // with the pipeline.
                       GstElement* fake = gst_element_factory_make("fakesink", nullptr);
                       g_object_set(fake, "sync", FALSE, "async", FALSE, nullptr);
                       gst_bin_add(GST_BIN(l->pipeline), fake);
                       gst_element_sync_state_with_parent(fake);
                       target = gst_element_get_static_pad(fake, "sink");
                     }
                     if (!gst_pad_is_linked(target)) gst_pad_link(pad, target);
                     gst_object_unref(target);
                     gst_caps_unref(c);
                   }),
                   &link);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The loop ends when the pull returns no sample, which happens at end-of-stream or after 10
  // seconds without a sample.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstVideoInfo vi;
    gst_video_info_from_caps(&vi, gst_sample_get_caps(s));
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    const int w = GST_VIDEO_INFO_WIDTH(&vi), h = GST_VIDEO_INFO_HEIGHT(&vi);
    std::vector<uint8_t> frame(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      // Rows are copied one at a time using the plane offset and stride, which drops any row
      // padding so each row is exactly width × 4 bytes.
      std::memcpy(&frame[size_t(y) * w * 4], map.data + GST_VIDEO_INFO_PLANE_OFFSET(&vi, 0) + size_t(y) * GST_VIDEO_INFO_PLANE_STRIDE(&vi, 0),
                  size_t(w) * 4);
    }
    gst_buffer_unmap(b, &map);
    gst_sample_unref(s);
    frames.push_back(std::move(frame));
    // width and height report the last frame's size and are left untouched when no frame arrives.
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return frames;
}

}  // namespace zelk::media_test

#endif
