// zelk_clipgen: makes the deterministic test clips of the benchmark corpus
// from photographs (binary PPM) or from drawing alone. Every motion moves
// by whole pixels, so what a codec's motion search could find exactly is
// there to be found; zoom frames are resampled from whole-pixel crops.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/peers/ppm.h"
#include "bench/peers/y4m.h"

namespace zelk::bench {
namespace {

// Printed to stdout for a lone --help and to stderr after any argument error.
constexpr const char* kUsage =
    "usage: zelk_clipgen --kind KIND --size WxH [--frames N] [--fps N]\n"
    "                    [--image A.ppm [--image B.ppm]] -o OUT.y4m\n"
    "\n"
    "kinds:\n"
    "  pan      slow pan across photo A, then a slow zoom in (needs one image)\n"
    "  fade     photo A held, cross-faded into photo B, B held (needs two)\n"
    "  overlay  photo A as a still, photo B framed and moving across it (needs two)\n"
    "  cartoon  drawn scene: flat colours, hard black outlines, moving figures\n";

using Rgb = std::array<uint8_t, 3>;

// Weights are fixed point so that every build makes the same bytes.
constexpr int kWeightBits = 14;

// Separable resampling filter for one axis: output sample i reads count[i] consecutive source
// samples from first[i], and its weights sit in one flat array at stride maxTaps. Each row of
// weights sums to exactly 1 << kWeightBits.
struct FilterTaps {
  std::vector<int> first;         // first source index for each output sample
  std::vector<int> count;         // taps used by each output sample
  std::vector<int32_t> weights;   // count[i] weights at i * maxTaps
  int maxTaps = 0;
};

// Cubic kernel that is 1 at x = 0, passes through 0 at |x| = 1, and is zero from |x| = 2 on, with
// small negative lobes between 1 and 2 that sharpen but can overshoot.
double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

// Taps mapping source span [start, start+length) onto `outSize` samples; the
// kernel widens when shrinking so detail is averaged rather than aliased.
FilterTaps MakeTaps(double start, double length, int outSize) {
  FilterTaps taps;
  // Source pixels per output pixel. Shrinking 1920 onto 640 gives scale 3, support 6 and maxTaps
  // 13; enlarging keeps support 2 and maxTaps 5.
  const double scale = length / outSize;
  const double support = 2.0 * std::max(1.0, scale);
  taps.maxTaps = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(outSize);
  taps.count.resize(outSize);
  taps.weights.assign(static_cast<size_t>(outSize) * taps.maxTaps, 0);
  std::vector<double> w(static_cast<size_t>(taps.maxTaps));
  for (int i = 0; i < outSize; ++i) {
    // Maps the centre of output pixel i into source coordinates where integer k is the centre of
    // source pixel k. With start 0 and scale 3, pixel 0 lands on 1.0.
    const double centre = start + (i + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    double sum = 0;
    int n = 0;
    // The loop always runs to maxTaps, so every output sample uses maxTaps taps; those past the
    // kernel's reach get weight zero.
    for (; n < taps.maxTaps; ++n) {
      // Dividing by the scale stretches the kernel over more source pixels when shrinking.
      const double d = (first + n - centre) / std::max(1.0, scale);
      w[n] = CatmullRom(d);
      sum += w[n];
    }
    int32_t total = 0;
    int32_t* out = &taps.weights[static_cast<size_t>(i) * taps.maxTaps];
    int biggest = 0;
    for (int k = 0; k < n; ++k) {
      // Normalises to unit sum, then rounds to 14-bit fixed point, so 16384 means 1.0.
      out[k] = static_cast<int32_t>(std::lround(w[k] / sum * (1 << kWeightBits)));
      total += out[k];
      if (out[k] > out[biggest]) biggest = k;
    }
    // Rounding can leave the row a few units off 16384; putting the remainder on the largest
    // weight keeps flat areas at exactly their value.
    out[biggest] += (1 << kWeightBits) - total;  // exact unit gain
    taps.first[i] = first;
    taps.count[i] = n;
  }
  return taps;
}

// Resamples the source rectangle (x, y, w, h) to outW x outH; samples past
// the picture edge repeat the edge.
RgbImage Resample(const RgbImage& src, double x, double y, double w, double h, int outW, int outH) {
  const FilterTaps across = MakeTaps(x, w, outW);
  const FilterTaps down = MakeTaps(y, h, outH);
  // Horizontal pass over every source row the vertical pass can reach.
  const int rowFirst = std::max(0, down.first.front());
  const int rowLast = std::min(src.height - 1, down.first.back() + down.maxTaps);
  const int rows = rowLast - rowFirst + 1;
  // Intermediate sums keep the 2^14 horizontal scale unrounded, so rounding happens once at the
  // end.
  std::vector<int32_t> mid(static_cast<size_t>(rows) * outW * 3);
  for (int r = 0; r < rows; ++r) {
    const int sy = rowFirst + r;
    for (int i = 0; i < outW; ++i) {
      int32_t acc[3] = {0, 0, 0};
      const int32_t* wt = &across.weights[static_cast<size_t>(i) * across.maxTaps];
      for (int k = 0; k < across.count[i]; ++k) {
        const int sx = std::clamp(across.first[i] + k, 0, src.width - 1);
        const uint8_t* p = src.Pixel(sx, sy);
        for (int c = 0; c < 3; ++c) acc[c] += wt[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) mid[(static_cast<size_t>(r) * outW + i) * 3 + c] = acc[c];
    }
  }
  RgbImage out;
  out.width = outW;
  out.height = outH;
  out.rgb.resize(static_cast<size_t>(outW) * outH * 3);
  for (int j = 0; j < outH; ++j) {
    const int32_t* wt = &down.weights[static_cast<size_t>(j) * down.maxTaps];
    for (int i = 0; i < outW; ++i) {
      // Two 14-bit scalings stack to 2^28 times a byte value, which can exceed int32, hence int64.
      int64_t acc[3] = {0, 0, 0};
      for (int k = 0; k < down.count[j]; ++k) {
        // Clamping here repeats the edge row, matching the clamp on columns above; rows were
        // clamped into the same window, so r stays inside mid.
        const int r = std::clamp(down.first[j] + k, 0, src.height - 1) - rowFirst;
        const int32_t* m = &mid[(static_cast<size_t>(r) * outW + i) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += static_cast<int64_t>(wt[k]) * m[c];
      }
      uint8_t* o = out.Pixel(i, j);
      for (int c = 0; c < 3; ++c) {
        // Adds half of 2^28 and shifts by 28, rounding to nearest. The clamp catches the overshoot
        // the kernel's negative lobes give at sharp edges.
        const int64_t v = (acc[c] + (int64_t{1} << (2 * kWeightBits - 1))) >> (2 * kWeightBits);
        o[c] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
      }
    }
  }
  return out;
}

// Scales the whole photo, keeping its shape, to the smallest size that
// covers needW x needH.
RgbImage ScaleToCover(const RgbImage& src, int needW, int needH) {
  // The larger ratio wins so both sides cover. A 4000x3000 photo for 1920x1080 gives max(0.48,
  // 0.36) = 0.48 and so 1920x1440.
  const double scale = std::max(static_cast<double>(needW) / src.width,
                                static_cast<double>(needH) / src.height);
  // ceil and the max keep floating rounding from giving one pixel less than needed.
  const int w = std::max(needW, static_cast<int>(std::ceil(src.width * scale)));
  const int h = std::max(needH, static_cast<int>(std::ceil(src.height * scale)));
  return Resample(src, 0, 0, src.width, src.height, w, h);
}

// Copies whole rows with no bounds checks, so the caller must keep the rectangle inside src.
RgbImage Crop(const RgbImage& src, int x, int y, int w, int h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int j = 0; j < h; ++j) {
    std::memcpy(out.Pixel(0, j), src.Pixel(x, y + j), static_cast<size_t>(w) * 3);
  }
  return out;
}

RgbImage CoverCentred(const RgbImage& src, int w, int h) {
  const RgbImage scaled = ScaleToCover(src, w, h);
  // An odd excess is split with the extra pixel on the right or bottom.
  return Crop(scaled, (scaled.width - w) / 2, (scaled.height - h) / 2, w, h);
}

// BT.601 studio range, the convention of all the codecs compared; chroma is
// the mean of each 2x2 block (centred siting, C420jpeg).
void ToFrame(const RgbImage& rgb, Frame420& frame) {
  // The format is copied from the frame so that fields other than the size, set by the caller,
  // carry over.
  ClipFormat format = frame.format;
  format.width = rgb.width;
  format.height = rgb.height;
  frame.Allocate(format);
  uint8_t* yPlane = frame.Plane(0);
  const int cw = format.ChromaWidth();
  const int ch = format.ChromaHeight();
  std::vector<int32_t> cbSum(static_cast<size_t>(cw) * ch, 0);
  std::vector<int32_t> crSum(cbSum.size(), 0);
  std::vector<int32_t> counts(cbSum.size(), 0);
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      const uint8_t* p = rgb.Pixel(x, y);
      const int r = p[0], g = p[1], b = p[2];
      // 8-bit BT.601 luma in fixed point (weights over 256); white gives (220 * 255 + 128) >> 8 =
      // 219, plus 16 is 235, and black gives 16.
      yPlane[static_cast<size_t>(y) * rgb.width + x] =
          static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      const size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
      // Chroma sums keep the 256 scale and stay unrounded until the whole block is summed.
      cbSum[c] += -38 * r - 74 * g + 112 * b;
      crSum[c] += 112 * r - 94 * g - 18 * b;
      // The count divides each block by the pixels it actually got, so blocks at an odd edge
      // average fewer than four.
      ++counts[c];
    }
  }
  uint8_t* cb = frame.Plane(1);
  uint8_t* cr = frame.Plane(2);
  for (size_t c = 0; c < cbSum.size(); ++c) {
    // The divisor holds both the block size and the 256 coefficient scale, e.g. 4 * 256 = 1024 for
    // a full block.
    const int32_t scale = counts[c] * 256;
    auto round = [scale](int32_t v) {
      // Rounds half away from zero for both signs, then clamps to studio range. Four pure-blue
      // pixels give Cb sum 112 * 255 * 4 = 114240, (114240 + 512) / 1024 = 112, and 128 + 112 =
      // 240.
      return static_cast<uint8_t>(std::clamp(128 + (v >= 0 ? (v + scale / 2) / scale : -((-v + scale / 2) / scale)), 16, 240));
    };
    cb[c] = round(cbSum[c]);
    cr[c] = round(crSum[c]);
  }
}

// ---- drawing for the cartoon clip ----

void FillRect(RgbImage& img, int x0, int y0, int x1, int y1, Rgb colour) {
  // The rectangle is half-open, [x0, x1) by [y0, y1), clipped to the image; an empty or inverted
  // span draws nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width);
  y1 = std::min(y1, img.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) std::memcpy(img.Pixel(x, y), colour.data(), 3);
  }
}

// Fills every pixel whose offset satisfies dx^2/rx^2 + dy^2/ry^2 <= 1, multiplied through by rx^2
// * ry^2 so the test stays in integers. Non-positive radii draw nothing.
void FillEllipse(RgbImage& img, int cx, int cy, int rx, int ry, Rgb colour) {
  if (rx <= 0 || ry <= 0) return;
  const int64_t rx2 = int64_t{rx} * rx;
  const int64_t ry2 = int64_t{ry} * ry;
  for (int y = std::max(cy - ry, 0); y <= std::min(cy + ry, img.height - 1); ++y) {
    for (int x = std::max(cx - rx, 0); x <= std::min(cx + rx, img.width - 1); ++x) {
      const int64_t dx = x - cx;
      const int64_t dy = y - cy;
      if (dx * dx * ry2 + dy * dy * rx2 <= rx2 * ry2) std::memcpy(img.Pixel(x, y), colour.data(), 3);
    }
  }
}

// Triangle by edge functions; points in any winding.
void FillTriangle(RgbImage& img, int ax, int ay, int bx, int by, int cx, int cy, Rgb colour) {
  auto edge = [](int64_t px, int64_t py, int64_t qx, int64_t qy, int64_t x, int64_t y) {
    // Cross product of edge p->q with p->(x,y); its sign says which side of the edge the point
    // lies on.
    return (qx - px) * (y - py) - (qy - py) * (x - px);
  };
  const int64_t area = edge(ax, ay, bx, by, cx, cy);
  // Collinear points have zero area and draw nothing.
  if (area == 0) return;
  for (int y = std::max(std::min({ay, by, cy}), 0); y <= std::min(std::max({ay, by, cy}), img.height - 1); ++y) {
    for (int x = std::max(std::min({ax, bx, cx}), 0); x <= std::min(std::max({ax, bx, cx}), img.width - 1); ++x) {
      int64_t e0 = edge(ax, ay, bx, by, x, y);
      int64_t e1 = edge(bx, by, cx, cy, x, y);
      int64_t e2 = edge(cx, cy, ax, ay, x, y);
      // Flipping all three signs for the other winding makes "inside" mean non-negative either
      // way; >= 0 also fills pixels exactly on an edge.
      if (area < 0) {
        e0 = -e0;
        e1 = -e1;
        e2 = -e2;
      }
      if (e0 >= 0 && e1 >= 0 && e2 >= 0) std::memcpy(img.Pixel(x, y), colour.data(), 3);
    }
  }
}

constexpr Rgb kInk = {20, 20, 24};

// Outlined shapes: the black shape grown by the line width, then the fill.
void OutlinedRect(RgbImage& img, int x0, int y0, int x1, int y1, int line, Rgb colour) {
  // Order matters: the fill drawn second leaves only a ring of ink `line` pixels wide. Swapping
  // the calls would paint over the shape.
  FillRect(img, x0 - line, y0 - line, x1 + line, y1 + line, kInk);
  FillRect(img, x0, y0, x1, y1, colour);
}

void OutlinedEllipse(RgbImage& img, int cx, int cy, int rx, int ry, int line, Rgb colour) {
  FillEllipse(img, cx, cy, rx + line, ry + line, kInk);
  FillEllipse(img, cx, cy, rx, ry, colour);
}

void DrawCartoonFrame(RgbImage& img, int index, int frames) {
  const int w = img.width;
  const int h = img.height;
  const double s = w / 640.0;  // drawing unit: one pixel at 640 wide
  // Converts a length given at 640 pixels wide to this frame's pixels, rounded to a whole pixel.
  auto u = [s](double v) { return static_cast<int>(std::lround(v * s)); };
  const int line = std::max(2, u(3));
  const int horizon = h * 2 / 3;

  // Sky and ground together cover the whole image, so each frame repaints everything and nothing
  // from the previous frame survives on a reused canvas.
  FillRect(img, 0, 0, w, horizon, {110, 190, 240});
  FillRect(img, 0, horizon, w, h, {90, 180, 70});
  FillRect(img, 0, horizon - line / 2, w, horizon + line - line / 2, kInk);
  // Checked path: many sharp edges that never move.
  for (int k = 0; k * u(40) < w; ++k) {
    FillRect(img, k * u(40), h - u(40), k * u(40) + u(20), h - u(20), {230, 220, 120});
    FillRect(img, k * u(40) + u(20), h - u(20), k * u(40) + u(40), h, {230, 220, 120});
  }
  OutlinedEllipse(img, w * 4 / 5, h / 5, u(40), u(40), line, {255, 220, 40});

  // Cloud drifting one unit per frame.
  const int cloudX = u(60) + index * std::max(1, u(1));
  for (int k = 0; k < 3; ++k) {
    OutlinedEllipse(img, cloudX + k * u(35), h / 6 + (k == 1 ? -u(12) : 0), u(30), u(20), line, {250, 250, 250});
  }
  for (int k = 0; k < 3; ++k) {  // inner fill hides the outlines between puffs
    FillEllipse(img, cloudX + k * u(35), h / 6 + (k == 1 ? -u(12) : 0), u(30), u(20), {250, 250, 250});
  }

  // House.
  const int hx = w / 8;
  const int hy = horizon - u(120);
  OutlinedRect(img, hx, hy, hx + u(150), horizon, line, {240, 150, 60});
  // Ink triangle enlarged by the line width on each side, with the red roof over it to leave an
  // outline.
  FillTriangle(img, hx - u(20) - line, hy + line, hx + u(75), hy - u(80) - line, hx + u(170) + line, hy + line, kInk);
  FillTriangle(img, hx - u(20), hy, hx + u(75), hy - u(80), hx + u(170), hy, {200, 40, 40});
  OutlinedRect(img, hx + u(60), horizon - u(70), hx + u(95), horizon, line, {120, 70, 30});
  OutlinedRect(img, hx + u(15), hy + u(25), hx + u(45), hy + u(55), line, {255, 250, 180});
  OutlinedRect(img, hx + u(105), hy + u(25), hx + u(135), hy + u(55), line, {255, 250, 180});

  // Car driving left, three units a frame, with turning wheel spokes.
  const int carX = w - u(40) - index * std::max(1, u(3));
  const int carY = horizon + u(50);
  OutlinedRect(img, carX, carY - u(45), carX + u(160), carY, line, {220, 30, 50});
  OutlinedRect(img, carX + u(35), carY - u(75), carX + u(115), carY - u(45), line, {220, 30, 50});
  FillRect(img, carX + u(45), carY - u(68), carX + u(105), carY - u(50), {180, 230, 255});
  for (int wheel : {u(35), u(125)}) {
    OutlinedEllipse(img, carX + wheel, carY + u(5), u(18), u(18), line, {60, 60, 60});
    // The spoke bar switches between horizontal and vertical every three frames: frames 0 to 2
    // horizontal, 3 to 5 vertical, and so on.
    const bool turned = (index / 3) % 2 == 0;
    FillRect(img, carX + wheel - (turned ? u(12) : 1), carY + u(5) - (turned ? 1 : u(12)),
             carX + wheel + (turned ? u(12) : 1), carY + u(5) + (turned ? 1 : u(12)), kInk);
  }

  // Ball bouncing across: whole-pixel parabola, four bounces over the clip.
  const double phase = std::fmod(index * 4.0 / frames, 1.0);
  const int ballR = u(22);
  const int ballX = u(30) + index * std::max(1, u(5));
  // Height is u(150) * 4p(1 - p): zero at phase 0, where the ball touches the horizon, and u(150)
  // at phase 0.5. With 90 frames, frame 11 gives p = 0.489 and a height of almost u(150).
  const int ballY = horizon - ballR - static_cast<int>(std::lround(u(150) * 4.0 * phase * (1.0 - phase)));
  OutlinedEllipse(img, ballX, ballY, ballR, ballR, line, {200, 60, 220});
  // White band across the ball.
  FillRect(img, ballX - ballR, ballY - u(3), ballX + ballR, ballY + u(3), {250, 250, 250});
}

// Width 0 means --size was not given; frames and fps default to 90 and 30.
struct Args {
  std::string kind;
  std::string output;
  std::vector<std::string> images;
  int width = 0;
  int height = 0;
  int frames = 90;
  int fps = 30;
};

// Reports a run-time failure and gives exit code 1; Main uses 2 for argument errors.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zelk_clipgen: %s\n", message.c_str());
  return 1;
}

bool ParseArgs(int argc, char** argv, Args& a, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a last argument with none fails. A trailing --help leaves the
    // error empty so that only the usage text is shown.
    if (i + 1 >= argc) {
      error = arg == "--help" ? "" : "unknown option or missing value: " + arg;
      return false;
    }
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--kind") {
      a.kind = value;
    } else if (arg == "-o" || arg == "--output") {
      a.output = value;
    } else if (arg == "--image") {
      // Repeated --image options collect in order; other options repeated keep the last value.
      a.images.push_back(value);
    } else if (arg == "--size") {
      // For "1280x720", strtol stops at 'x', the height is read after it, and end must then reach
      // the string's end. Without an 'x', width 0 makes the range test fail.
      a.width = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end != 'x') a.width = 0;
      else a.height = static_cast<int>(std::strtol(end + 1, &end, 10));
      if (*end != '\0' || a.width < 16 || a.height < 16 || a.width > 4096 || a.height > 4096 ||
          a.width % 2 || a.height % 2) {
        error = "--size needs WxH, even, 16 to 4096";
        return false;
      }
    } else if (arg == "--frames" || arg == "--fps") {
      const long v = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || v < 2 || v > 10000) {
        error = arg + " needs a number from 2 to 10000";
        return false;
      }
      (arg == "--frames" ? a.frames : a.fps) = static_cast<int>(v);
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  if (a.kind.empty() || a.output.empty() || a.width == 0) {
    error = "--kind, --size and -o are needed";
    return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  Args a;
  std::string error;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseArgs(argc, argv, a, error)) {
    if (!error.empty()) std::fprintf(stderr, "zelk_clipgen: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The unknown-kind check comes next, so this count is only used for the four known kinds.
  const size_t needImages = a.kind == "pan" ? 1 : (a.kind == "cartoon" ? 0 : 2);
  if (a.kind != "pan" && a.kind != "fade" && a.kind != "overlay" && a.kind != "cartoon") {
    return Fail("unknown kind '" + a.kind + "'");
  }
  if (a.images.size() != needImages) {
    return Fail(a.kind + " needs " + std::to_string(needImages) + " --image");
  }
  std::vector<RgbImage> photos(needImages);
  for (size_t i = 0; i < needImages; ++i) {
    if (!ReadPnmFile(a.images[i], photos[i], error)) return Fail(error);
  }

  const int W = a.width;
  const int H = a.height;
  const int N = a.frames;
  std::function<RgbImage(int)> render;
  RgbImage canvas;
  RgbImage second;
  // Per-kind set-up and the picture of frame i.
  if (a.kind == "pan") {
    // The first half of the frames pan and the rest zoom. For 1280x720 at 90 frames: 45 pan frames
    // stepping 4 pixels across and 1 down.
    const int panFrames = N / 2;
    const int dx = std::max(1, W / 320);
    const int dy = std::max(1, H / 480);
    // Covers the whole pan path plus a margin of an eighth on each axis, so the photo is scaled
    // once and every pan frame is an exact crop.
    canvas = ScaleToCover(photos[0], W + dx * panFrames + W / 8, H + dy * panFrames + H / 8);
    // Centres the path: the first crop sits at x0, and the last at x0 + (panFrames - 1) * dx still
    // fits, since W + dx * (panFrames - 1) <= canvas.width.
    const int x0 = (canvas.width - W - dx * (panFrames - 1)) / 2;
    const int y0 = (canvas.height - H - dy * (panFrames - 1)) / 2;
    // The lambda holds `canvas` by reference; it stays valid because both live until Main returns.
    render = [&, panFrames, dx, dy, x0, y0](int i) {
      if (i < panFrames) return Crop(canvas, x0 + i * dx, y0 + i * dy, W, H);
      // Zoom in on the last pan position: the crop shrinks by whole pixels
      // towards 70% of the frame.
      const int zoomFrames = N - panFrames;
      const int j = i - panFrames + 1;
      // j runs 1 to zoomFrames, so the last frame trims 15% from each side. For W 1280 with 45
      // zoom frames, shrinkX reaches 192 and the crop is 896 wide.
      const int shrinkX = static_cast<int>(std::lround(j * W * 0.15 / zoomFrames));
      const int shrinkY = static_cast<int>(std::lround(j * H * 0.15 / zoomFrames));
      const int x = x0 + (panFrames - 1) * dx + shrinkX;
      const int y = y0 + (panFrames - 1) * dy + shrinkY;
      // The crop starts on whole pixels inside the last pan rectangle and is enlarged back to W x
      // H.
      return Resample(canvas, x, y, W - 2 * shrinkX, H - 2 * shrinkY, W, H);
    };
  } else if (a.kind == "fade") {
    canvas = CoverCentred(photos[0], W, H);
    second = CoverCentred(photos[1], W, H);
    render = [&](int i) {
      const int hold = N / 6;
      const int fade = N - 2 * hold;
      // Frames before `hold` get weight 0 and the last `hold` frames get 256. For N 90: hold 15
      // and fade 60; frame 15 gives 256 / 61 = 4, and frame 75 gives 256.
      const int weight = std::clamp((i - hold + 1) * 256 / (fade + 1), 0, 256);
      RgbImage out = canvas;
      for (size_t k = 0; k < out.rgb.size(); ++k) {
        // Blends each byte in 8-bit fixed point, rounding to nearest.
        out.rgb[k] = static_cast<uint8_t>((canvas.rgb[k] * (256 - weight) + second.rgb[k] * weight + 128) >> 8);
      }
      return out;
    };
  } else if (a.kind == "overlay") {
    canvas = CoverCentred(photos[0], W, H);
    // The sprite is 30% of the frame wide, keeps the photo's aspect ratio, and sits inside a light
    // border at least 2 pixels thick.
    const int border = std::max(2, W / 320);
    const int spriteW = W * 3 / 10;
    const int spriteH = std::max(2, static_cast<int>(std::lround(
        static_cast<double>(photos[1].height) * spriteW / photos[1].width)));
    const RgbImage picture = Resample(photos[1], 0, 0, photos[1].width, photos[1].height, spriteW, spriteH);
    second.width = spriteW + 2 * border;
    second.height = spriteH + 2 * border;
    // Fills the whole sprite with 250 first, so the border is what the picture copy leaves
    // uncovered.
    second.rgb.assign(static_cast<size_t>(second.width) * second.height * 3, 250);
    for (int y = 0; y < spriteH; ++y) {
      std::memcpy(second.Pixel(border, y + border), picture.Pixel(0, y), static_cast<size_t>(spriteW) * 3);
    }
    render = [&](int i) {
      RgbImage out = canvas;
      const int travel = W - second.width;
      // x goes from 0 on the first frame to `travel` on the last, always a whole pixel.
      const int x = static_cast<int>(std::lround(static_cast<double>(travel) * i / (N - 1)));
      const int yMid = (H - second.height) / 2;
      // One sine period over the clip with amplitude H/6, clamped so the sprite stays inside the
      // frame vertically.
      const int y = std::clamp(
          yMid + static_cast<int>(std::lround(H / 6.0 * std::sin(6.283185307179586 * i / N))), 0,
          H - second.height);
      for (int r = 0; r < second.height; ++r) {
        std::memcpy(out.Pixel(x, y + r), second.Pixel(0, r), static_cast<size_t>(second.width) * 3);
      }
      return out;
    };
  } else {
    canvas.width = W;
    canvas.height = H;
    canvas.rgb.resize(static_cast<size_t>(W) * H * 3);
    render = [&](int i) {
      // Redraws the shared canvas in place and returns a copy of it.
      DrawCartoonFrame(canvas, i, N);
      return canvas;
    };
  }

  std::FILE* out = std::fopen(a.output.c_str(), "wb");
  if (out == nullptr) return Fail("cannot create " + a.output);
  Y4mWriter writer;
  // The frame rate is fps/1.
  ClipFormat format{W, H, a.fps, 1};
  bool ok = writer.Open(out, format);
  Frame420 frame;
  // Set before the loop because ToFrame takes everything but the size from frame.format.
  frame.format = format;
  // Stops at the first failed write.
  for (int i = 0; ok && i < N; ++i) {
    ToFrame(render(i), frame);
    ok = writer.WriteFrame(frame.View());
  }
  // fclose runs even after a failure, and its own failure also counts.
  ok = (std::fclose(out) == 0) && ok;
  if (!ok) {
    // A failed run leaves no partial output file.
    std::remove(a.output.c_str());
    return Fail("cannot write " + a.output);
  }
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
