// A deterministic photo-like picture for the image benchmarks: smooth
// colour gradients and soft blobs, sensor-like grain, and a few hard edges
// (a bright window, a dark bar). 32-bit pixels, B G R X byte order.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zelk_bench {

inline std::vector<uint32_t> SyntheticPhoto(uint32_t width, uint32_t height, uint32_t seed = 5) {
  std::vector<uint32_t> pixels(size_t{width} * height);
  std::mt19937 rng(seed);
  std::normal_distribution<double> grain(0.0, 4.0);
  struct Blob {
    double x, y, r, c[3];
  };
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Blob blobs[6];
  for (Blob& b : blobs) b = {unit(rng), unit(rng), 0.1 + 0.25 * unit(rng), {unit(rng), unit(rng), unit(rng)}};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      double c[3] = {60 + 120 * v, 90 + 80 * u * (1 - v), 150 - 100 * v + 40 * u};  // sky to ground
      for (const Blob& b : blobs) {
        const double d2 = ((u - b.x) * (u - b.x) + (v - b.y) * (v - b.y)) / (b.r * b.r);
        const double w = std::exp(-d2);
        for (int k = 0; k < 3; ++k) c[k] = c[k] * (1 - 0.7 * w) + 255 * b.c[k] * 0.7 * w;
      }
      if (u > 0.62 && u < 0.78 && v > 0.18 && v < 0.42) c[0] = c[1] = c[2] = 240;  // window
      if (v > 0.7 && v < 0.73) c[0] = c[1] = c[2] = 20;                            // bar
      uint32_t p = 0;
      for (int k = 0; k < 3; ++k) {
        const double value = std::lround(c[k] + grain(rng));
        p |= uint32_t(value < 0 ? 0 : value > 255 ? 255 : value) << (16 - 8 * k);
      }
      pixels[size_t{y} * width + x] = p;
    }
  return pixels;
}

}  // namespace zelk_bench
