/*
 * Reads binary P5 or P6 stills into packed 8-bit RGB. The two magic bytes choose one or three
 * channels, and ReadHeaderNumber reads width, height and maxval in that order. The sample block is
 * checked against the bytes left in the stream before anything is allocated, then read whole and
 * rescaled. ReadPnmFile opens and closes the file around ReadPnm and puts the path in front of any
 * error.
 */
#include "bench/peers/ppm.h"

#include "bench/peers/y4m.h"

namespace zelk::bench {
namespace {

// Skips white space and '#' comments, then reads a decimal number.
bool ReadHeaderNumber(std::FILE* file, int limit, int& value) {
  int c = std::fgetc(file);
  for (;;) {
    if (c == '#') {
      while (c != '\n' && c != EOF) c = std::fgetc(file);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      c = std::fgetc(file);
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return false;
  long parsed = 0;
  while (c >= '0' && c <= '9') {
    parsed = parsed * 10 + (c - '0');
    // Checking after each digit keeps parsed below limit times ten plus ten, so the long cannot
    // overflow; with limit 255, "256" fails at its last digit.
    if (parsed > limit) return false;
    c = std::fgetc(file);
  }
  // Exactly one white-space character ends the number.
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

bool ReadPnm(std::FILE* file, RgbImage& image, std::string& error) {
  char magic[2] = {};
  if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    error = "not a binary PPM or PGM image";
    return false;
  }
  const int channels = magic[1] == '6' ? 3 : 1;
  int width = 0;
  int height = 0;
  int maxval = 0;
  // ReadHeaderNumber accepts 0, so zero sizes and a zero maxval are refused here; the scaling
  // below divides by maxval.
  if (!ReadHeaderNumber(file, kMaxPictureSide, width) ||
      !ReadHeaderNumber(file, kMaxPictureSide, height) ||
      !ReadHeaderNumber(file, 255, maxval) || width == 0 || height == 0 || maxval == 0) {
    error = "damaged or unsupported image header (8-bit samples only)";
    return false;
  }
  const size_t pixels = static_cast<size_t>(width) * height;
  // On a pipe StreamHasBytes reports true, and a short block is then caught by the fread check
  // below.
  if (!StreamHasBytes(file, pixels * channels)) {
    error = "image ends early";
    return false;
  }
  std::vector<uint8_t> samples(pixels * channels);
  if (std::fread(samples.data(), 1, samples.size(), file) != samples.size()) {
    error = "image ends early";
    return false;
  }
  image.width = width;
  image.height = height;
  image.rgb.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      // A grey image supplies its single sample to all three channels.
      const int sample = samples[i * channels + (channels == 3 ? c : 0)];
      // Rounds to nearest: with maxval 15, sample 8 gives (2040 + 7) / 15 = 136. Samples above
      // maxval clamp to 255.
      const int scaled = sample > maxval ? 255 : (sample * 255 + maxval / 2) / maxval;
      image.rgb[i * 3 + c] = static_cast<uint8_t>(scaled);
    }
  }
  return true;
}

bool ReadPnmFile(const std::string& path, RgbImage& image, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  const bool ok = ReadPnm(file, image, error);
  std::fclose(file);
  if (!ok) error = path + ": " + error;
  return ok;
}

}  // namespace zelk::bench
