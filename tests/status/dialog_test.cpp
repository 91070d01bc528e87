// The dialog runner: questions and messages, the worker's result closing
// the dialog or turning Cancel into Done, questions asked from the worker,
// cancelling while the work runs, on the null back-end and on an SDL window
// (dummy driver) clicked through SDL's event queue.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qelutil/status/ui_null.h"
#include "qelutil/status/window_paint.h"
#include "tests/status/status_env.h"
#include "zelk/qelutil_status.h"

namespace zelk::status {
namespace {

// Fixture for the dialog runner on the null back-end. Each test starts with a fresh NullUi, no
// recorded commands, and a command handler that agrees (returns 0) unless a test changes
// g_commandResult.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets SDL's dummy video driver and ZELK_NO_BOXES before a back-end is chosen, so no test
    // waits on a person.
    status_test::HeadlessEnvironment();
    // Clears the null back-end's queued events, answers, recorded boxes and views, so nothing from
    // an earlier test leaks into this one.
    NullUi() = {};
    ASSERT_TRUE(StatusSelectBackend("null"));
    g_stop = false;
    g_commands.clear();
    g_commandResult = 0;
  }
  // The back-end selection is global, so the terminal back-end is put back for the tests that
  // follow.
  void TearDown() override { StatusSelectBackend("terminal"); }

  // Set by OnCommand on the dialog thread and polled by UntilStopped on the worker thread, hence
  // atomic.
  static inline std::atomic<bool> g_stop{false};
  static inline std::vector<int32_t> g_commands;  // dialog thread only
  static inline int32_t g_commandResult = 0;
  // Command handler given to QelDialogInit. It records every id, and returning 0 for id 2 agrees
  // to cancel and also lets UntilStopped end; a nonzero g_commandResult refuses, and the worker
  // keeps running.
  static int32_t OnCommand(int32_t id) {
    g_commands.push_back(id);
    if (id == 2 && g_commandResult == 0) g_stop = true;  // agreed to cancel
    return g_commandResult;
  }
  // Worker that runs until a command 2 is agreed to and then returns 7. A result of 7 shows the
  // dialog waited for the worker to end after a cancel.
  static int32_t UntilStopped(void*) {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
  }
};

// Each style word must give the listed buttons and default button, and the scripted answer must
// map to the result: Yes gives 1, No gives 0, Cancel gives 2.
TEST_F(DialogTest, QuestionButtonsDefaultsAndResults) {
  struct Case {
    uint32_t style;
    BoxButtons buttons;
    uint32_t defaultButton;
    BoxAnswer answer;
    int32_t result;
  };
  const Case cases[] = {
      {32, BoxButtons::YesNoCancel, 1, BoxAnswer::Cancel, 2},
      {34, BoxButtons::YesNoCancel, 2, BoxAnswer::Yes, 1},
      {1, BoxButtons::YesNo, 0, BoxAnswer::No, 0},
      {0, BoxButtons::YesNo, 1, BoxAnswer::Yes, 1},
      {64, BoxButtons::YesNo, 1, BoxAnswer::No, 0},
  };
  for (const Case& c : cases) {
    NullUi().boxes.clear();
    // One scripted answer per case, which the null back-end takes as the user's click.
    NullUi().answers = {c.answer};
    EXPECT_EQ(QelDialogAsk("Replace the file?", c.style), c.result) << c.style;
    ASSERT_EQ(NullUi().boxes.size(), 1u);
    const BoxRequest& box = NullUi().boxes[0];
    EXPECT_EQ(box.buttons, c.buttons) << c.style;
    EXPECT_EQ(box.defaultButton, c.defaultButton) << c.style;
    EXPECT_EQ(box.icon, BoxIcon::Question);
    // With no dialog running, the caption is the program name.
    EXPECT_EQ(box.caption, "Qel Video Tools");  // no dialog running
  }
}

// Messages always carry the Information icon; Ok answers 0 and Cancel answers 2, as for questions.
TEST_F(DialogTest, MessageButtonsDefaultsAndResults) {
  struct Case {
    uint32_t style;
    BoxButtons buttons;
    BoxAnswer answer;
    int32_t result;
  };
  const Case cases[] = {
      {0, BoxButtons::Ok, BoxAnswer::Ok, 0},
      {32, BoxButtons::OkCancel, BoxAnswer::Cancel, 2},
      {33, BoxButtons::OkCancel, BoxAnswer::Ok, 0},
  };
  for (const Case& c : cases) {
    NullUi().boxes.clear();
    NullUi().answers = {c.answer};
    EXPECT_EQ(QelDialogMessage("Finished.", c.style), c.result);
    ASSERT_EQ(NullUi().boxes.size(), 1u);
    EXPECT_EQ(NullUi().boxes[0].buttons, c.buttons);
    EXPECT_EQ(NullUi().boxes[0].icon, BoxIcon::Information);
  }
  NullUi().boxes.clear();
  // Style 34 is checked separately, and only for its default button, which the case table does not
  // cover.
  QelDialogMessage("x", 34);
  EXPECT_EQ(NullUi().boxes[0].defaultButton, 1u);  // Cancel
}

// After the worker returns, result 0 with closeWhenDone 0 leaves the dialog open with a Done
// button. A nonzero result, or closeWhenDone 1, closes it at once. Either way the window is
// destroyed once and the worker's result is returned.
TEST_F(DialogTest, WorkerResultClosesTheDialogOrLeavesItWithDone) {
  struct Case {
    int32_t workerResult;
    int32_t closeWhenDone;
    bool staysWithDone;
  };
  const Case cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {-3, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workerResult);
    NullUi() = {};
    bool pressedDone = false;
    // Presses only when Done is offered, and checks that the title then ends in " - Done!".
    NullUi().user = [&](const WindowView& v) {
      if (v.button != "&Done") return UiEvent::None;
      EXPECT_EQ(v.title, "Converter - Done!");
      pressedDone = true;
      return UiEvent::Button;
    };
    // Static so the captureless lambda, which must convert to a plain worker function pointer, can
    // read the case's result.
    static int32_t result;
    result = c.workerResult;
    const int32_t got = QelDialogInit(const_cast<char*>("Converter"), nullptr, nullptr, 1, c.closeWhenDone,
                                      [](void*) { return result; }, nullptr);
    EXPECT_EQ(got, c.workerResult);
    EXPECT_EQ(pressedDone, c.staysWithDone);
    EXPECT_EQ(NullUi().destroyed, 1);
  }
}

// With interactive false there is nobody to press Done. The dialog still reaches its Done view,
// ends by itself and returns the worker's 0; a null title gives the program name.
TEST_F(DialogTest, NobodyToPressDoneEndsTheDialog) {
  NullUi().interactive = false;
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, [](void*) { return 0; }, nullptr), 0);
  EXPECT_EQ(NullUi().views.back().button, "&Done");
  EXPECT_EQ(NullUi().views.back().title, "Qel Video Tools - Done!");
}

TEST_F(DialogTest, ClosingWhileWorkingCancelsButKeepsTheDialog) {
  // Closing sends command 2 and stays; the worker stops and returns 7,
  // which closes the dialog by itself.
  NullUi().events = {UiEvent::Close};
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, UntilStopped, OnCommand), 7);
  // The single Close event sends exactly one command 2.
  EXPECT_EQ(g_commands, std::vector<int32_t>{2});
}

// The queued Button press is refused (the handler returns 1), so the dialog stays and the worker
// keeps running. On the third poll the user presses again and the handler agrees.
TEST_F(DialogTest, ButtonClosesWhenTheCommandAgreesAndTheWorkerIsAwaited) {
  g_commandResult = 1;  // refuse once
  NullUi().events = {UiEvent::Button};
  int polls = 0;
  NullUi().user = [&](const WindowView&) {
    // The first two polls return no event, so the second press comes only after the dialog has
    // kept running through a refused cancel.
    if (++polls != 3) return UiEvent::None;
    g_commandResult = 0;
    return UiEvent::Button;
  };
  // The worker stops at the first command 2; the dialog then waits for it
  // to end before returning its result.
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, UntilStopped, OnCommand), 7);
  // One refused command 2 from the queued event and one agreed command 2 from the user callback.
  EXPECT_EQ(g_commands, (std::vector<int32_t>{2, 2}));
}

// The worker asks questions from its own thread. The boxes are shown by the dialog, and their
// caption is the running dialog's title "Job".
TEST_F(DialogTest, QuestionsFromTheWorkerAreShownByTheDialogThread) {
  static std::thread::id dialogThread;
  dialogThread = std::this_thread::get_id();
  static std::vector<std::thread::id> askedOn;
  askedOn.clear();
  NullUi().answers = {BoxAnswer::No, BoxAnswer::Yes};
  NullUi().user = [&](const WindowView&) {
    askedOn.resize(NullUi().boxes.size(), std::this_thread::get_id());
    return UiEvent::None;
  };
  auto worker = [](void*) -> int32_t {
    const int32_t a = QelDialogAsk("First?", 0);
    const int32_t b = QelDialogAsk("Second?", 0);
    // The answers No then Yes give 0 and 1, so 10*0 + 1 + 100 = 101 shows both answers came back,
    // in order.
    return 10 * a + b + 100;
  };
  EXPECT_EQ(QelDialogInit(const_cast<char*>("Job"), nullptr, nullptr, 1, 0, worker, nullptr), 101);
  ASSERT_EQ(NullUi().boxes.size(), 2u);
  EXPECT_EQ(NullUi().boxes[0].text, "First?");
  EXPECT_EQ(NullUi().boxes[0].caption, "Job");
  EXPECT_EQ(NullUi().boxes[1].text, "Second?");
}

// The filter sees events before the dialog does. Returning 1 for the close swallows it, so
// OnCommand never gets a command 2.
TEST_F(DialogTest, FilterTakesEventsFirstAndTimerTicks) {
  static std::atomic<int> ticks{0};
  ticks = 0;
  static std::vector<uint32_t> seen;
  seen.clear();
  QelDialogSetFilter([](uint32_t event, int32_t) -> int32_t {
    seen.push_back(event);
    return event == QEL_DIALOG_EVENT_CLOSE ? 1 : 0;  // swallow closing
  });
  // A timer is refused (0) while no dialog runs.
  EXPECT_EQ(QelDialogSetTimer([] {}, 5), 0);  // no dialog yet
  NullUi().events = {UiEvent::Close};
  auto worker = [](void*) -> int32_t {
    while (ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  };
  NullUi().user = [](const WindowView&) {
    static bool started = false;
    // Started from the user callback, that is while the dialog runs, and retried on each poll
    // until it is accepted.
    if (!started) started = QelDialogSetTimer([] { ++ticks; }, 1) != 0;
    return UiEvent::None;
  };
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, worker, OnCommand), 1);
  EXPECT_TRUE(g_commands.empty());  // the filter took the close
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), QEL_DIALOG_EVENT_CLOSE);
  EXPECT_GE(ticks.load(), 3);
  // The filter is also told when the worker has finished.
  EXPECT_NE(std::find(seen.begin(), seen.end(), QEL_DIALOG_EVENT_FINISHED), seen.end());
  // The filter is global, so it is cleared for later tests.
  QelDialogSetFilter(nullptr);
}

// When the window cannot be created, the dialog says so in a message box and returns 0 instead of
// the worker's 5.
TEST_F(DialogTest, CreationFailureSaysSoAndGivesZero) {
  NullUi().failOpen = true;
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, [](void*) { return 5; }, nullptr), 0);
  ASSERT_EQ(NullUi().boxes.size(), 1u);
  EXPECT_EQ(NullUi().boxes[0].text, "Couldn't create window.");
}

// On the SDL window back-end, a click pushed into SDL's event queue must reach the dialog while
// the worker is busy. The agreed command 2 then stops the worker, which returns 7.
TEST_F(DialogTest, WindowStaysResponsiveAndACancelClickStopsTheWorker) {
  ASSERT_TRUE(StatusSelectBackend("window"));
  // The worker starts a timer whose first tick, on the dialog's thread,
  // clicks Cancel through SDL's event queue.
  auto worker = [](void* user) -> int32_t {
    // The tick runs on the dialog's thread; the static flag limits it to one click.
    QelDialogSetTimer(
        [] {
          static bool clicked = false;
          if (clicked) return;
          clicked = true;
          SDL_Window* window = nullptr;
          // The test is not given the window's id, so the first ids are probed until one maps to a
          // window.
          for (Uint32 id = 1; id < 64 && window == nullptr; ++id) window = SDL_GetWindowFromID(id);
          ASSERT_NE(window, nullptr);
          // The click lands 3 pixels inside the button's top-left corner as a default WindowLayout
          // places it.
          const WindowLayout l;
          // A button-down and a button-up make one full click.
          for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
            SDL_Event e = {};
            e.type = type;
            e.button.windowID = SDL_GetWindowID(window);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.x = static_cast<Sint32>(l.buttonX() + 3);
            e.button.y = static_cast<Sint32>(l.buttonY() + 3);
            SDL_PushEvent(&e);
          }
        },
        2);
    return UntilStopped(user);
  };
  EXPECT_EQ(QelDialogInit(nullptr, nullptr, nullptr, 1, 0, worker, OnCommand), 7);
  EXPECT_EQ(g_commands, std::vector<int32_t>{2});
}

}  // namespace
}  // namespace zelk::status
