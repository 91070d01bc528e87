// The null back-end's script and record, for tests: events and box answers
// are taken from queues (defaults when they run out); windows, views,
// boxes and summaries are recorded.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qelutil/status/ui_backend.h"

namespace zelk::status {

struct NullUiScript {
  std::deque<UiEvent> events;       // what poll returns, in order
  // Asked by poll once `events` is empty, with the window's current view
  // (a user who reacts to what the window shows).
  std::function<UiEvent(const WindowView&)> user;
  std::deque<BoxAnswer> answers;    // box answers, in order; then defaults
  bool failOpen = false;            // open returns nullptr
  bool interactive = true;          // a shown window can be answered
  // Record.
  std::vector<BoxRequest> boxes;
  std::vector<WindowView> views;    // the view at open and at each update
  std::vector<std::string> summaries;
  int opened = 0, destroyed = 0, raised = 0;
  bool visible = false;
};

// The script and record used by kNullUi; tests reset it with NullUi() = {}.
// Touched only from the thread that runs the windows.
NullUiScript& NullUi();

}  // namespace zelk::status
