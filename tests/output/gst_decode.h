/*
 * Opens a file with GStreamer and collects everything it decodes into a DecodedMedia.
 * DecodeWithGstreamer builds filesrc and decodebin, and OnPad, called for each new pad, extends
 * the pipeline through the Sinks record the two share. The pipeline is prerolled in PAUSED so the
 * pads and sinks exist before the duration is queried and playback starts. PullAll then drains the
 * video sink and after it the sound sink, each to end of stream. A posted error message, or a
 * timeout, ends up in `error`, and `ok` is true only when none occurred.
 */
#pragma once
// Decodes a media file with GStreamer for the interoperation tests:
// filesrc ! decodebin, each video pad through videoconvert to packed RGB
// into one appsink, each audio pad straight into another. Every pull has a
// time limit, so a stalled pipeline fails the test instead of hanging it.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::output_test {

struct DecodedMedia {
  bool ok = false;
  std::string error;
  // Taken from the caps of each video sample, so they describe the last frame pulled.
  int width = 0, height = 0, rate_num = 0, rate_den = 0;
  gint64 duration = -1;  // nanoseconds, as the pipeline reports it after preroll
  std::vector<std::vector<uint8_t>> frames;  // packed R, G, B rows
  std::string sound_format;
  int sound_rate = 0, sound_channels = 0;
  std::vector<uint8_t> sound;
};

namespace detail {

// Shared with OnPad through the signal's user data; the sink fields stay null until a matching pad
// appears.
struct Sinks {
  GstElement* pipeline;
  GstElement* video_sink = nullptr;
  GstElement* sound_sink = nullptr;
};

inline void OnPad(GstElement*, GstPad* pad, gpointer data) {
  Sinks* s = static_cast<Sinks*>(data);
  // A pad without negotiated caps yet falls back to the caps it can produce.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const std::string kind = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);
  GstElement* first = nullptr;
  // Only the first video and first audio pad get an appsink; later ones go to a fakesink.
  if (kind == "video/x-raw" && s->video_sink == nullptr) {
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    s->video_sink = gst_element_factory_make("appsink", "video");
    GstCaps* rgb = gst_caps_from_string("video/x-raw,format=RGB");
    g_object_set(filter, "caps", rgb, nullptr);
    gst_caps_unref(rgb);
    // Unsynchronised, so samples arrive as fast as they are decoded rather than at playback speed.
    g_object_set(s->video_sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(s->pipeline), convert, filter, s->video_sink, nullptr);
    gst_element_link_many(convert, filter, s->video_sink, nullptr);
    // Elements added to a running bin start stopped; each is brought to the pipeline's state
    // before decodebin's pad is linked to it.
    for (GstElement* e : {s->video_sink, filter, convert}) gst_element_sync_state_with_parent(e);
    first = convert;
  } else if (kind == "audio/x-raw" && s->sound_sink == nullptr) {
    s->sound_sink = gst_element_factory_make("appsink", "sound");
    g_object_set(s->sound_sink, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(s->pipeline), s->sound_sink);
    gst_element_sync_state_with_parent(s->sound_sink);
    first = s->sound_sink;
  } else {
    // Anything else is drained so it cannot stall the others.
    first = gst_element_factory_make("fakesink", nullptr);
    g_object_set(first, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(s->pipeline), first);
    gst_element_sync_state_with_parent(first);
  }
  GstPad* sink_pad = gst_element_get_static_pad(first, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

// Pulls samples until end of stream; false on a timeout.
template <typename Fn>
bool PullAll(GstElement* sink, Fn&& take) {
  while (true) {
    // A null sample means either end of stream or ten seconds without one; gst_app_sink_is_eos
    // tells the two apart.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (sample == nullptr) return gst_app_sink_is_eos(GST_APP_SINK(sink));
    take(sample);
    gst_sample_unref(sample);
  }
}

}  // namespace detail

inline DecodedMedia DecodeWithGstreamer(const std::string& path) {
  DecodedMedia out;
  gst_init(nullptr, nullptr);
  detail::Sinks sinks{gst_pipeline_new("decode")};
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(sinks.pipeline), src, decode, nullptr);
  gst_element_link(src, decode);
  g_signal_connect(decode, "pad-added", G_CALLBACK(detail::OnPad), &sinks);
  gst_element_set_state(sinks.pipeline, GST_STATE_PAUSED);
  // Prerolled: every pad exists.
  if (gst_element_get_state(sinks.pipeline, nullptr, nullptr, 20 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
    out.error = "cannot preroll";
  }
  // Left at -1 when the pipeline cannot answer.
  gst_element_query_duration(sinks.pipeline, GST_FORMAT_TIME, &out.duration);
  gst_element_set_state(sinks.pipeline, GST_STATE_PLAYING);
  bool pulled = out.error.empty();
  // Video is drained to end of stream before sound is pulled at all.
  if (pulled && sinks.video_sink != nullptr) {
    pulled = detail::PullAll(sinks.video_sink, [&](GstSample* sample) {
      const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      gst_structure_get_int(st, "width", &out.width);
      gst_structure_get_int(st, "height", &out.height);
      gst_structure_get_fraction(st, "framerate", &out.rate_num, &out.rate_den);
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      gst_buffer_map(buffer, &map, GST_MAP_READ);
      // Rows of packed RGB are padded to 4 bytes in GStreamer's layout.
      const size_t stride = (size_t(out.width) * 3 + 3) & ~size_t{3};
      std::vector<uint8_t> frame;
      for (int y = 0; y < out.height; ++y) {
        // Only width * 3 bytes of each row are kept, so the frames compare with unpadded RGB.
        frame.insert(frame.end(), map.data + y * stride, map.data + y * stride + out.width * 3);
      }
      gst_buffer_unmap(buffer, &map);
      out.frames.push_back(std::move(frame));
    });
  }
  if (pulled && sinks.sound_sink != nullptr) {
    pulled = detail::PullAll(sinks.sound_sink, [&](GstSample* sample) {
      const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      out.sound_format = gst_structure_get_string(st, "format");
      gst_structure_get_int(st, "rate", &out.sound_rate);
      gst_structure_get_int(st, "channels", &out.sound_channels);
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      gst_buffer_map(buffer, &map, GST_MAP_READ);
      out.sound.insert(out.sound.end(), map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    });
  }
  // A timeout is reported only when no earlier error text was set.
  if (!pulled && out.error.empty()) out.error = "timed out";
  GstBus* bus = gst_element_get_bus(sinks.pipeline);
  // An error posted on the bus replaces any text set above, since it says more.
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    out.error = err != nullptr ? err->message : "error";
    if (err != nullptr) g_error_free(err);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  gst_element_set_state(sinks.pipeline, GST_STATE_NULL);
  gst_object_unref(sinks.pipeline);
  out.ok = out.error.empty();
  return out;
}

}  // namespace zelk::output_test
