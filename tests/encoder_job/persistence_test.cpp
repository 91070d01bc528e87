// Persistence weights of the improved decisions: how much more a block's
// errors count because the queued frames after it keep its picture.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/job/enc_persistence.h"
#include "tests/encoder_job/job_test_support.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

constexpr uint32_t kWidth = 96, kHeight = 64;

uint8_t Noise(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t v = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u * salt) * 0x85EBCA77u;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return static_cast<uint8_t>(v >> 24);
}

// BGRA pixels of frame `frame`: a textured canvas seen through a window
// that moves by (panX, panY) pixels a frame; the 16x16 square at
// (`newX`, 16) gets fresh texture every frame when newX >= 0.
std::vector<uint8_t> Frame(uint32_t frame, int32_t panX, int32_t panY, int32_t newX) {
  std::vector<uint8_t> px(size_t{kWidth} * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t cx = x + 40 + panX * static_cast<int32_t>(frame), cy = y + 40 + panY * static_cast<int32_t>(frame);
      const bool fresh = newX >= 0 && x >= static_cast<uint32_t>(newX) && x < static_cast<uint32_t>(newX) + 16 &&
                         y >= 16 && y < 32;
      const uint8_t v = Noise(cx, cy, fresh ? frame + 1 : 0);
      uint8_t* p = &px[(size_t{y} * kWidth + x) * 4];
      p[0] = v;
      p[1] = static_cast<uint8_t>(v / 2 + 60);
      p[2] = static_cast<uint8_t>(255 - v);
      p[3] = 255;
    }
  }
  return px;
}

class PersistenceTest : public ::testing::Test {
 protected:
  // Queues `frames` frames (fewer than the look-ahead of 8, so that none
  // is compressed) and returns slot 0's weights.
  void Queue(uint32_t frames, int32_t panX, int32_t panY, int32_t newX, uint32_t keyAt = 0) {
    job_ = ZelkMake(dir_.File("p.zlk").c_str(), 4 * kWidth, kWidth, kHeight, 16, 0, 0, 30, 1, 0, nullptr, 8, nullptr);
    ASSERT_NE(job_, nullptr);
    ZelkMakeSetTuning(job_, ZELK_TUNING_IMPROVED);
    for (uint32_t f = 0; f < frames; ++f) {
      const std::vector<uint8_t> px = Frame(f, panX, panY, newX);
      ZelkMakePutVideo(job_, 0, 0, f == keyAt && f != 0 ? 1 : 0, px.data());
    }
    ASSERT_EQ(StateOf(job_)->queued, frames);
    PersistenceWeights(*StateOf(job_), 0, weights_);
  }
  void TearDown() override {
    if (job_ != nullptr) ZelkMakeClose(job_, 1);
  }
  uint16_t Luma(uint32_t bx, uint32_t by) const { return weights_[kJobY][by * (kWidth / 8) + bx]; }

  testing::ScratchDir dir_;
  EncoderJob* job_ = nullptr;
  std::vector<uint16_t> weights_[kJobPlaneCount];
};

// Each later frame that keeps a block's picture adds 3/16 to its weight.
constexpr uint16_t Kept(uint32_t frames) { return static_cast<uint16_t>(kPersistenceUnit + 3 * frames); }

TEST_F(PersistenceTest, StillPictureWeighsByTheFramesThatKeepItAndFreshContentDoesNot) {
  Queue(7, 0, 0, 48);
  EXPECT_EQ(Luma(0, 0), Kept(6));
  EXPECT_EQ(Luma(11, 7), Kept(6));
  // The square at (48, 16) is new in every frame.
  EXPECT_EQ(Luma(6, 2), kPersistenceUnit);
  EXPECT_EQ(Luma(7, 3), kPersistenceUnit);
  // A chroma block takes its four luma blocks' mean.
  ASSERT_EQ(weights_[kJobCr].size(), size_t{kWidth / 16} * (kHeight / 16));
  EXPECT_EQ(weights_[kJobCr][0], Kept(6));
  EXPECT_EQ(weights_[kJobCr][1 * (kWidth / 16) + 3], kPersistenceUnit);
  EXPECT_EQ(weights_[kJobCb], weights_[kJobCr]);
}

TEST_F(PersistenceTest, AKeyFrameEndsWhatAPictureCanPassOn) {
  Queue(7, 0, 0, -1, 3);
  EXPECT_EQ(Luma(5, 5), Kept(2));
}

TEST_F(PersistenceTest, APanCarriesThePictureAlongUntilItLeaves) {
  // The window moves right by 4 a frame: the picture moves left, its
  // left column of blocks leaves at once, the next after two frames, the
  // next after four; the others stay to the end of the queue.
  Queue(7, 4, 0, -1);
  EXPECT_EQ(Luma(0, 3), kPersistenceUnit);
  EXPECT_EQ(Luma(1, 3), Kept(2));
  EXPECT_EQ(Luma(2, 3), Kept(4));
  EXPECT_EQ(Luma(6, 3), Kept(6));
  EXPECT_EQ(Luma(11, 3), Kept(6));
}

TEST_F(PersistenceTest, FramesQueuedBeforeTheImprovedDecisionsGiveNoWeights) {
  job_ = ZelkMake(dir_.File("p.zlk").c_str(), 4 * kWidth, kWidth, kHeight, 16, 0, 0, 30, 1, 0, nullptr, 8, nullptr);
  ASSERT_NE(job_, nullptr);
  const std::vector<uint8_t> px = Frame(0, 0, 0, -1);
  ZelkMakePutVideo(job_, 0, 0, 0, px.data());
  ZelkMakeSetTuning(job_, ZELK_TUNING_IMPROVED);
  ZelkMakePutVideo(job_, 0, 0, 0, px.data());
  PersistenceWeights(*StateOf(job_), 0, weights_);
  for (const auto& plane : weights_) EXPECT_TRUE(plane.empty());
}

}  // namespace
}  // namespace zelk::enc
