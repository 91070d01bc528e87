// The job's lifecycle with a stand-in plane coder: parameters, queue and
// batches, key frames, header and index, closing, discarding and renaming.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "encoder/job/enc_job_workers.h"
#include "tests/encoder_job/job_test_support.h"
#include "zelk/zelkmake.h"

namespace zelk::enc {
namespace {

using testing::FakeCoder;
using testing::ScratchDir;
using testing::Word;

// Messages from the job's callback, split by code: code 2 goes to errors and every other code to
// progress. It is global because the callback receives no test object.
struct Messages {
  std::vector<std::string> errors;
  std::vector<std::string> progress;
};
Messages g_messages;

// Returns 0 so the job carries on. CancelAtSecondFrame shows that a return of 1 stops the job.
int RecordingCallback(uint32_t code, EncoderJob*, const char* text) {
  (code == 2 ? g_messages.errors : g_messages.progress).push_back(text);
  return 0;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages = {};
    testing::g_coded_frames = 0;
  }
  // Rows are 4 * kWidth bytes, one BGRA pixel per 4 bytes. The coder is swapped before any frame
  // is put, so every coded plane costs exactly 8 bytes and the index offsets stay predictable.
  EncoderJob* Make(uint32_t planned, uint32_t lookahead, uint32_t mode = 0, uint32_t keyInterval = 0,
                   uint32_t rateNum = 30, uint32_t rateDen = 1) {
    EncoderJob* job = ZelkMake(out_.c_str(), 4 * kWidth, kWidth, kHeight, planned, keyInterval, mode, rateNum,
                               rateDen, 0, nullptr, lookahead, RecordingCallback);
    if (job != nullptr) StateOf(job)->coder = FakeCoder;
    return job;
  }
  // A nonzero key argument asks the job to make this frame a key frame.
  void Put(EncoderJob* job, uint32_t frame, bool key) {
    const std::vector<uint8_t> px = testing::PatternFrame(kWidth, kHeight, frame);
    ZelkMakePutVideo(job, 4000, 100000, key ? 1 : 0, px.data());
  }
  static constexpr uint32_t kWidth = 40, kHeight = 24;
  ScratchDir dir_;
  std::string out_ = dir_.File("clip.zlk");
};

TEST_F(JobTest, ParametersAreNormalised) {
  struct Case {
    uint32_t lookahead, rateNum, rateDen;
    uint32_t wantLookahead, wantNum, wantDen;
  };
  // A look-ahead of 1 is raised to 2 and one of 100 is capped at 64. The rates 60/2 and 50/100 are
  // reduced to 30/1 and 1/2, while 30000/1001 shares no factor and is kept.
  const Case cases[] = {{1, 30000, 1001, 2, 30000, 1001}, {100, 60, 2, 64, 30, 1}, {16, 50, 100, 16, 1, 2}};
  for (const Case& c : cases) {
    EncoderJob* job = Make(4, c.lookahead, 0, 0, c.rateNum, c.rateDen);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(StateOf(job)->lookahead, c.wantLookahead);
    EXPECT_EQ(job->rateNum, c.wantNum);
    EXPECT_EQ(job->rateDen, c.wantDen);
    // A second argument of 1 discards the output, so the loop leaves no files behind.
    ZelkMakeClose(job, 1);
  }
}

TEST_F(JobTest, HeaderAsFirstWrittenAndModeFlags) {
  EncoderJob* job = Make(7, 4, 1102);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->flags, 0x120000u);
  ASSERT_EQ(ZelkMakeFlush(job), 1u);
  const std::vector<uint8_t> bytes = testing::ReadAll(job->tempName);
  // The header is 44 bytes, followed by 8 index words: the capacity of 7 frames plus the end
  // entry.
  ASSERT_EQ(bytes.size(), 44u + 4 * 8);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZLKi");
  EXPECT_EQ(Word(bytes, 8), 0u);   // no frames yet
  EXPECT_EQ(Word(bytes, 16), 7u);  // index capacity
  EXPECT_EQ(Word(bytes, 20), kWidth);
  EXPECT_EQ(Word(bytes, 24), kHeight);
  // The header word at offset 36 holds 2 in its top bits plus the same two flag bits reported in
  // job->flags.
  EXPECT_EQ(Word(bytes, 36), 2u * (1u << 28) + 0x20000u + 0x100000u);
  EXPECT_EQ(Word(bytes, 40), 0u);
  ZelkMakeClose(job, 1);
}

// Ten planned frames, look-ahead four: three frames only queue, each of the
// next six compresses one, the tenth compresses the remaining four.
TEST_F(JobTest, BatchesFollowTheLookahead) {
  EncoderJob* job = Make(10, 4);
  ASSERT_NE(job, nullptr);
  // With a look-ahead of 4, frames 1 to 3 stay queued. From the 4th frame on, each put writes one
  // frame, and the planned 10th frame flushes the whole queue.
  const uint32_t wantWritten[10] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 10};
  for (uint32_t f = 0; f < 10; ++f) {
    Put(job, f, f == 0);
    EXPECT_EQ(job->framesWritten, wantWritten[f]) << "after frame " << f + 1;
  }
  Put(job, 10, false);  // beyond the plan: ignored
  EXPECT_EQ(testing::g_coded_frames, 10u);
  const uint64_t size = ZelkMakeClose(job, 0);
  const std::vector<uint8_t> bytes = testing::ReadAll(out_);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(Word(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(Word(bytes, 8), 10u);
  // Index: strictly increasing, the end entry at the file's end.
  const size_t index = 44;
  // Bit 0 of an entry marks a key frame, so it is masked off. The first frame starts right after
  // the header and 11 index words, at 44 + 44 = 88.
  EXPECT_EQ(Word(bytes, index) & ~1u, 44u + 4 * 11);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_LT(Word(bytes, index + 4 * i), Word(bytes, index + 4 * (i + 1)));
  // Entry 10, at byte 40 of the index, is the end entry.
  EXPECT_EQ(Word(bytes, index + 40), bytes.size());
  EXPECT_FALSE(testing::Exists(out_ + ".tmp"));
}

TEST_F(JobTest, ClosingEarlyCompressesTheQueueAndKeepsCapacity) {
  EncoderJob* job = Make(10, 4);
  ASSERT_NE(job, nullptr);
  for (uint32_t f = 0; f < 5; ++f) Put(job, f, f == 0);
  // Five puts with a look-ahead of 4 write frames 1 and 2. Closing then codes the other three.
  EXPECT_EQ(job->framesWritten, 2u);
  ZelkMakeClose(job, 0);
  const std::vector<uint8_t> bytes = testing::ReadAll(out_);
  EXPECT_EQ(Word(bytes, 8), 5u);
  EXPECT_EQ(Word(bytes, 16), 10u);
  EXPECT_EQ(Word(bytes, 44 + 4 * 5), bytes.size());
  // The header keeps the planned capacity of 10. Entries after the end entry at 5 remain zero.
  for (uint32_t i = 6; i <= 10; ++i) EXPECT_EQ(Word(bytes, 44 + 4 * i), 0u) << i;
}

// Key interval 3: frames 1, 4, 7 ... unless a request restarts the count.
TEST_F(JobTest, KeyIntervalAndRequests) {
  // With a key interval of 3 and requests at frames 1 and 5, the keys fall on frames 1 and 4. The
  // request at 5 restarts the count, so the next key is frame 8, not 7.
  EncoderJob* job = Make(10, 2, 0, 3);
  ASSERT_NE(job, nullptr);
  for (uint32_t f = 0; f < 10; ++f) Put(job, f, f == 0 || f == 4);
  ZelkMakeClose(job, 0);
  const std::vector<uint8_t> bytes = testing::ReadAll(out_);
  const bool wantKey[10] = {true, false, false, true, true, false, false, true, false, false};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ((Word(bytes, 44 + 4 * i) & 1) != 0, wantKey[i]) << "frame " << i + 1;
}

TEST_F(JobTest, FirstFrameIsAlwaysKey) {
  EncoderJob* job = Make(3, 2);
  ASSERT_NE(job, nullptr);
  // No key is requested at all; the job still marks frame 1 as a key frame.
  for (uint32_t f = 0; f < 3; ++f) Put(job, f, false);
  ZelkMakeClose(job, 0);
  const std::vector<uint8_t> bytes = testing::ReadAll(out_);
  EXPECT_EQ(Word(bytes, 44) & 1, 1u);
  EXPECT_EQ(Word(bytes, 48) & 1, 0u);
}

TEST_F(JobTest, DiscardLeavesNoFile) {
  EncoderJob* job = Make(4, 2);
  ASSERT_NE(job, nullptr);
  for (uint32_t f = 0; f < 3; ++f) Put(job, f, f == 0);
  ZelkMakeClose(job, 1);
  EXPECT_FALSE(testing::Exists(out_));
  EXPECT_FALSE(testing::Exists(out_ + ".tmp"));
}

TEST_F(JobTest, AnOutputThatCannotBeReplacedStaysUnderTmp) {
  // A non-empty directory at the output path cannot be replaced, so the finished file must stay
  // under its .tmp name.
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out_ + "/keep").c_str(), 0755), 0);  // a non-empty directory cannot be deleted
  EncoderJob* job = Make(2, 2);
  ASSERT_NE(job, nullptr);
  Put(job, 0, true);
  Put(job, 1, false);
  // The file is still complete: close returns its nonzero size and reports exactly one error.
  EXPECT_GT(ZelkMakeClose(job, 0), 0u);
  EXPECT_TRUE(testing::Exists(out_ + ".tmp"));
  ASSERT_EQ(g_messages.errors.size(), 1u);
  EXPECT_EQ(g_messages.errors[0],
            "Zelk couldn't overwrite, '" + out_ + "', so the new Zelk file is called: '" + out_ + ".tmp'.");
  rmdir((out_ + "/keep").c_str());
  rmdir(out_.c_str());
}

TEST_F(JobTest, TemporaryFileThatCannotBeCreated) {
  const std::string missing = dir_.File("no/such/dir/clip.zlk");
  // The parent directories do not exist, so the temporary file cannot be created. ZelkMake returns
  // null after reporting the error.
  EXPECT_EQ(ZelkMake(missing.c_str(), 4 * kWidth, kWidth, kHeight, 2, 0, 0, 30, 1, 0, nullptr, 2, RecordingCallback),
            nullptr);
  ASSERT_EQ(g_messages.errors.size(), 1u);
  EXPECT_EQ(g_messages.errors[0].rfind("Couldn't create temporary file.\n\nSome possible reasons", 0), 0u);
}

TEST_F(JobTest, ExistingOutputIsReplaced) {
  { std::ofstream(out_) << "old"; }
  EncoderJob* job = Make(2, 2);
  ASSERT_NE(job, nullptr);
  Put(job, 0, true);
  Put(job, 1, false);
  const uint64_t size = ZelkMakeClose(job, 0);
  EXPECT_EQ(testing::ReadAll(out_).size(), size);
  EXPECT_TRUE(g_messages.errors.empty());
}

int CancelAtSecondFrame(uint32_t code, EncoderJob* job, const char*) {
  // Cancels on the progress report for frame 1. The frame being written is still finished, so two
  // frames reach the file.
  return code == 1 && job->progressFrame == 1 ? 1 : 0;
}

TEST_F(JobTest, CancellingKeepsWhatWasWritten) {
  EncoderJob* job =
      ZelkMake(out_.c_str(), 4 * kWidth, kWidth, kHeight, 10, 0, 0, 30, 1, 0, nullptr, 2, CancelAtSecondFrame);
  ASSERT_NE(job, nullptr);
  StateOf(job)->coder = FakeCoder;
  for (uint32_t f = 0; f < 10; ++f) Put(job, f, f == 0);
  EXPECT_EQ(job->framesWritten, 2u);  // the frame under way is completed
  ZelkMakeClose(job, 0);
  EXPECT_EQ(Word(testing::ReadAll(out_), 8), 2u);
}

// Fails every frame. This marks the job failed, and close then deletes both the temporary file and
// the output.
bool FailingCoder(JobState&, uint32_t, uint32_t) { return false; }

TEST_F(JobTest, AFailedFrameDiscardsTheFile) {
  EncoderJob* job = Make(4, 2);
  ASSERT_NE(job, nullptr);
  StateOf(job)->coder = FailingCoder;
  for (uint32_t f = 0; f < 4; ++f) Put(job, f, f == 0);
  EXPECT_EQ(job->failed, 1u);
  ZelkMakeClose(job, 0);
  EXPECT_FALSE(testing::Exists(out_));
  EXPECT_FALSE(testing::Exists(out_ + ".tmp"));
}

TEST_F(JobTest, NullJobIsIgnored) {
  ZelkMakePutVideo(nullptr, 1, 1, 1, nullptr);
  EXPECT_EQ(ZelkMakeFlush(nullptr), 0u);
  EXPECT_EQ(ZelkMakeClose(nullptr, 0), 0u);
}

TEST(WorkerCount, OutOfRangeValuesOnlyQuery) {
  // Both 0 and 33 only query the current count. Setting 5 returns the previous value. The count is
  // process-wide, so the test restores it at the end.
  const uint32_t start = ZelkMakeSetMaxCPUs(0);
  EXPECT_GE(start, 1u);
  EXPECT_EQ(ZelkMakeSetMaxCPUs(33), start);
  EXPECT_EQ(ZelkMakeSetMaxCPUs(5), start);
  EXPECT_EQ(ZelkMakeSetMaxCPUs(0), 5u);
  ZelkMakeSetMaxCPUs(start);
}

}  // namespace
}  // namespace zelk::enc
