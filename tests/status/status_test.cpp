// The progress window's texts, answers and state changes on the null
// back-end, the answers typed at a terminal, and the terminal back-end's
// output when stderr is not a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qelutil/status/ui_null.h"
#include "tests/status/status_env.h"
#include "zelk/qelutil_status.h"

namespace zelk::status {
namespace {

// Collects what the status code sends its owner window. Each copy keeps size bytes as received, so
// a sent terminator stays in the string.
struct OwnerRecord {
  std::vector<std::string> copies;  // data as received, terminator included
  std::vector<uint32_t> tags, notices;
  std::vector<void*> senders;
};

// Copy-data callback. The string is built from data and size, not from a terminator, so embedded
// zero bytes are kept.
void CopyData(void* user, void* sender, uint32_t tag, const void* data, uint32_t size) {
  auto* r = static_cast<OwnerRecord*>(user);
  r->copies.emplace_back(static_cast<const char*>(data), size);
  r->tags.push_back(tag);
  r->senders.push_back(sender);
}
void Notify(void* user, uint32_t message) { static_cast<OwnerRecord*>(user)->notices.push_back(message); }

// Counts calls to the cancel callback handed to StatusOpen.
int g_cancelCalls = 0;
void OnCancel() { ++g_cancelCalls; }

// Each test opens a status window titled "Convert" with caption "clip.zlk" on the null back-end;
// TearDown closes it without waiting.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_test::HeadlessEnvironment();
    NullUi() = {};
    g_cancelCalls = 0;
    ASSERT_TRUE(StatusSelectBackend("null"));
    StatusInit(nullptr, &owner, 0);
    ASSERT_EQ(StatusOpen("Convert", "clip.zlk", OnCancel), 1);
  }
  void TearDown() override {
    StatusClose(0);
    StatusSelectBackend("terminal");
  }
  // The last view the null back-end drew, read after each call.
  const WindowView& View() const { return NullUi().views.back(); }

  OwnerRecord record;
  // Points at record, which is declared above and so is built first.
  QelOwnerWindow owner{&record, CopyData, Notify};
};

// The window opens hidden, and while hidden StatusGetHWND hands back the owner. The first
// StatusSet shows it, and the window's own handle is returned.
TEST_F(StatusTest, OpensHiddenWithLoadingAndCancelAndShowsOnFirstSet) {
  EXPECT_EQ(View().line, "Loading...");
  EXPECT_EQ(View().button, "&Cancel");
  EXPECT_EQ(View().title, "Convert");
  EXPECT_EQ(View().caption, "clip.zlk");
  EXPECT_FALSE(NullUi().visible);
  EXPECT_EQ(StatusGetHWND(), &owner);  // hidden: the owner stands for it
  StatusSet("Processing frame 1 of 10...");
  EXPECT_TRUE(NullUi().visible);
  EXPECT_EQ(View().line, "Processing frame 1 of 10...");
  EXPECT_NE(StatusGetHWND(), &owner);
  EXPECT_NE(StatusGetHWND(), nullptr);
}

// A longer line is cut, not refused: 5000 characters in, 1023 kept.
TEST_F(StatusTest, StatusLineKeepsAtMost1023Characters) {
  StatusSet(std::string(5000, 'x').c_str());
  EXPECT_EQ(View().line.size(), 1023u);
}

// A Yes to the confirm box calls the cancel callback once. A second StatusDoCancel returns 1 again
// with no new box and no new call.
TEST_F(StatusTest, CancelAfterYesIsNotAskedAgain) {
  NullUi().answers = {BoxAnswer::Yes};
  EXPECT_EQ(StatusDoCancel(), 1);
  ASSERT_EQ(NullUi().boxes.size(), 1u);
  const BoxRequest& box = NullUi().boxes[0];
  EXPECT_EQ(box.text, "Do you want to cancel?");
  EXPECT_EQ(box.caption, "Convert");
  EXPECT_EQ(box.buttons, BoxButtons::YesNo);
  EXPECT_EQ(box.defaultButton, 1u);  // No
  EXPECT_EQ(g_cancelCalls, 1);
  EXPECT_EQ(StatusDoCancel(), 1);
  EXPECT_EQ(NullUi().boxes.size(), 1u);
  EXPECT_EQ(g_cancelCalls, 1);
}

// defaultNo picks the default button (1 is No). An empty answer queue takes that default, and the
// answer is appended to the status line.
TEST_F(StatusTest, AskAppendsTheAnswerAndHonoursTheDefaultButton) {
  struct Case {
    uint8_t defaultNo;
    std::deque<BoxAnswer> answers;
    bool result;
    uint32_t defaultButton;
    const char* line;
  };
  const Case cases[] = {
      {1, {BoxAnswer::No}, false, 1, "Copying... No."},
      {1, {}, false, 1, "Copying... No."},  // nobody answers: the default
      {0, {}, true, 0, "Copying... Yes."},
      {0, {BoxAnswer::No}, false, 0, "Copying... No."},
  };
  for (const Case& c : cases) {
    // The line is reset each case so the appended answers do not pile up.
    StatusSet("Copying...");
    NullUi().answers = c.answers;
    NullUi().boxes.clear();
    EXPECT_EQ(StatusAsk("Overwrite?", c.defaultNo), c.result);
    ASSERT_EQ(NullUi().boxes.size(), 1u);
    EXPECT_EQ(NullUi().boxes[0].icon, BoxIcon::Question);
    EXPECT_EQ(NullUi().boxes[0].defaultButton, c.defaultButton);
    EXPECT_EQ(View().line, c.line);
  }
}

// Close and Button both ask before cancelling. After No the window stays and StatusCheck returns
// 0; after Yes it returns nonzero, destroys the window once and calls the cancel callback once.
TEST_F(StatusTest, ButtonAsksAndClosingDestroysOnlyAfterYes) {
  StatusSet("Working");
  NullUi().events = {UiEvent::Close};
  NullUi().answers = {BoxAnswer::No};
  EXPECT_EQ(StatusCheck(), 0);
  EXPECT_EQ(NullUi().destroyed, 0);
  NullUi().events = {UiEvent::Button};
  NullUi().answers = {BoxAnswer::No};
  EXPECT_EQ(StatusCheck(), 0);
  // One box for the Close event and one for the Button event.
  EXPECT_EQ(NullUi().boxes.size(), 2u);
  NullUi().events = {UiEvent::Close};
  NullUi().answers = {BoxAnswer::Yes};
  EXPECT_NE(StatusCheck(), 0);
  EXPECT_EQ(NullUi().destroyed, 1);
  EXPECT_EQ(g_cancelCalls, 1);
}

// A minimised window counts as not shown, so StatusGetHWND falls back to the owner; restoring
// sends the owner one notice.
TEST_F(StatusTest, RestoringTellsTheOwner) {
  StatusSet("Working");
  NullUi().events = {UiEvent::Minimised};
  StatusCheck();
  EXPECT_EQ(StatusGetHWND(), &owner);  // minimised is not shown
  NullUi().events = {UiEvent::Restored};
  StatusCheck();
  EXPECT_EQ(record.notices, std::vector<uint32_t>{0x900});
}

// StatusMessage takes the window's title as caption and the Error icon for mark 1.
// StatusMessageTitle with 0 gives Information and Ok. Each message raises the window.
TEST_F(StatusTest, MessagesUseTheTitleAndTheirMarkAndRaiseTheWindow) {
  StatusSet("Working");
  StatusMessage("Disk full.", 1);
  StatusMessageTitle("All done.", "Report", 0);
  ASSERT_EQ(NullUi().boxes.size(), 2u);
  EXPECT_EQ(NullUi().boxes[0].caption, "Convert");
  EXPECT_EQ(NullUi().boxes[0].icon, BoxIcon::Error);
  EXPECT_EQ(NullUi().boxes[1].caption, "Report");
  EXPECT_EQ(NullUi().boxes[1].icon, BoxIcon::Information);
  EXPECT_EQ(NullUi().boxes[1].buttons, BoxButtons::Ok);
  EXPECT_EQ(NullUi().raised, 2);
}

// StatusClose sends the summary to the owner once. It waits for Done only when wait is set,
// StatusInit's noWait is not set, and the window was shown.
TEST_F(StatusTest, CloseSendsTheSummaryAndWaitsForDoneOnlyWhenAllowed) {
  struct Case {
    int32_t noWait, wait;
    bool show, waits;
  };
  const Case cases[] = {
      {0, 1, true, true},
      {1, 1, true, false},   // no_wait set: closes at once
      {0, 0, true, false},
      {0, 1, false, false},  // never shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.noWait << c.wait << c.show);
    // Closes the previous window before reinitialising with this case's noWait.
    StatusClose(0);
    NullUi() = {};
    record = {};
    StatusInit(nullptr, &owner, c.noWait);
    ASSERT_EQ(StatusOpen("Convert", "clip.zlk", OnCancel), 1);
    if (c.show) StatusSet("Done: 10 frames");
    bool sawDone = false;
    NullUi().user = [&](const WindowView& v) {
      if (v.button != "&Done") return UiEvent::None;
      sawDone = true;
      return UiEvent::Button;
    };
    StatusClose(c.wait);
    EXPECT_EQ(sawDone, c.waits);
    EXPECT_EQ(NullUi().destroyed, 1);
    ASSERT_EQ(record.copies.size(), 1u);
    EXPECT_EQ(record.tags[0], 0x1234u);
    const std::string line = c.show ? "Done: 10 frames" : "Loading...";
    // Title, " - ", caption, CRLF, two spaces, the last line, then the terminator.
    EXPECT_EQ(record.copies[0], "Convert - clip.zlk\r\n  " + line + std::string(1, '\0'));
  }
  // Reopened so TearDown's StatusClose has a window to close.
  ASSERT_EQ(StatusOpen("Convert", "clip.zlk", OnCancel), 1);  // for TearDown
}

// A failed open returns 0, and the next open still succeeds.
TEST_F(StatusTest, OpenFailsWhenTheWindowCannotBeCreated) {
  StatusClose(0);
  NullUi().failOpen = true;
  EXPECT_EQ(StatusOpen("Convert", "x", nullptr), 0);
  NullUi().failOpen = false;
  ASSERT_EQ(StatusOpen("Convert", "clip.zlk", OnCancel), 1);
}

// Only known back-end names are accepted; a null name is refused.
TEST(StatusBackend, UnknownNamesAreRefused) {
  EXPECT_FALSE(StatusSelectBackend("gdi"));
  EXPECT_FALSE(StatusSelectBackend(nullptr));
  EXPECT_TRUE(StatusSelectBackend("terminal"));
}

// Blank or whitespace input gives the default button's answer: No for YesNo with default 1, Cancel
// for the three-button box with default 2. Case and surrounding spaces are ignored, while a button
// that is not offered, or extra words, give nullopt.
TEST(BoxAnswerText, TypedAnswers) {
  BoxRequest yesNo;
  yesNo.buttons = BoxButtons::YesNo;
  yesNo.defaultButton = 1;
  BoxRequest three = yesNo;
  three.buttons = BoxButtons::YesNoCancel;
  three.defaultButton = 2;
  struct Case {
    const BoxRequest* box;
    const char* line;
    std::optional<BoxAnswer> answer;
  };
  const Case cases[] = {
      {&yesNo, "", BoxAnswer::No},          {&yesNo, "  \t\r\n", BoxAnswer::No},
      {&yesNo, "y", BoxAnswer::Yes},        {&yesNo, " YES ", BoxAnswer::Yes},
      {&yesNo, "n", BoxAnswer::No},         {&yesNo, "c", std::nullopt},
      {&yesNo, "yes please", std::nullopt}, {&three, "", BoxAnswer::Cancel},
      {&three, "Cancel", BoxAnswer::Cancel}, {&three, "no", BoxAnswer::No},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBoxAnswer(c.line, *c.box), c.answer) << '"' << c.line << '"';
}

// stderr redirected to a file while the terminal back-end runs.
class CapturedStderr {
 public:
  // Flushes first so earlier stderr output stays out of the file, then saves the real stderr and
  // points descriptor 2 at the temporary file.
  CapturedStderr() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Only the file is closed here; Finish is what puts descriptor 2 back.
  ~CapturedStderr() { std::fclose(file_); }
  std::string Finish() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string text;
    // Writes left the position at the end, so the file is read from the start.
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

// Stderr is a file, not a terminal, so the terminal back-end prints plain lines and takes the
// default for each question.
TEST(TerminalStatus, WithoutATerminalPrintsPlainLinesAndTakesDefaults) {
  status_test::HeadlessEnvironment();
  ASSERT_TRUE(StatusSelectBackend("terminal"));
  StatusInit(nullptr, nullptr, 0);
  CapturedStderr err;
  ASSERT_EQ(StatusOpen("Convert", "clip.zlk", nullptr), 1);
  StatusSet("Analyzing colors in clip.zlk frame 1 of 3...");
  StatusSet("Analyzing colors in clip.zlk frame 2 of 3...");  // within the second: not printed
  const bool yes = StatusAsk("Overwrite out.avi?", 1);
  StatusClose(1);  // nobody to press Done: closes at once
  const std::string text = err.Finish();
  EXPECT_FALSE(yes);
  // Heading, each status line, the question with its [y/N] prompt and the default taken, the line
  // with "No." appended, then the summary printed at close.
  EXPECT_EQ(text,
            "Convert - clip.zlk\n"
            "Analyzing colors in clip.zlk frame 1 of 3...\n"
            "Analyzing colors in clip.zlk frame 2 of 3...\n"
            "Convert: Overwrite out.avi? [y/N] No\n"
            "Analyzing colors in clip.zlk frame 2 of 3... No.\n"
            "Convert - clip.zlk\n  Analyzing colors in clip.zlk frame 2 of 3... No.\n");
  // Unlike the CRLF in the owner's summary, the terminal output has no carriage returns.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace zelk::status
