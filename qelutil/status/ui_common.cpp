/*
 * Helpers shared by every back-end. BoxButtonCount and BoxButtonAnswer fix the order of a box's
 * buttons, so a back-end that numbers its buttons 0 to count-1 agrees with defaultButton.
 * BoxDefaultAnswer falls back to the first button. ParseBoxAnswer matches a typed line against the
 * buttons' names after trimming blanks and lowering its case.
 */
#include <cctype>

#include "qelutil/status/ui_backend.h"

namespace zelk::status {

uint32_t BoxButtonCount(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok: return 1;
    case BoxButtons::OkCancel:
    case BoxButtons::YesNo: return 2;
    case BoxButtons::YesNoCancel: return 3;
  }
  // Reached only for a value outside the enum; it is treated as a single OK button.
  return 1;
}

BoxAnswer BoxButtonAnswer(BoxButtons buttons, uint32_t index) {
  switch (buttons) {
    case BoxButtons::Ok: return BoxAnswer::Ok;
    case BoxButtons::OkCancel: return index == 0 ? BoxAnswer::Ok : BoxAnswer::Cancel;
    case BoxButtons::YesNo: return index == 0 ? BoxAnswer::Yes : BoxAnswer::No;
    case BoxButtons::YesNoCancel:
      return index == 0 ? BoxAnswer::Yes : index == 1 ? BoxAnswer::No : BoxAnswer::Cancel;
  }
  return BoxAnswer::Ok;
}

BoxAnswer BoxDefaultAnswer(const BoxRequest& box) {
  // An out-of-range default, such as 2 for a YesNo box with two buttons, falls back to index 0,
  // which is Yes.
  const uint32_t index = box.defaultButton < BoxButtonCount(box.buttons) ? box.defaultButton : 0;
  return BoxButtonAnswer(box.buttons, index);
}

namespace {
const char* AnswerName(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::Ok: return "ok";
    case BoxAnswer::Cancel: return "cancel";
    case BoxAnswer::Yes: return "yes";
    case BoxAnswer::No: return "no";
  }
  return "";
}
}  // namespace

std::string WithoutCarriageReturns(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\r') s += c;
  return s;
}

std::optional<BoxAnswer> ParseBoxAnswer(std::string_view line, const BoxRequest& box) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return BoxDefaultAnswer(box);
  std::string lower;
  for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (uint32_t i = 0; i < BoxButtonCount(box.buttons); ++i) {
    const BoxAnswer answer = BoxButtonAnswer(box.buttons, i);
    const std::string_view name = AnswerName(answer);
    // Either the whole name or one letter matches. "N" becomes "n" and gives No, and "C" in an
    // OkCancel box gives Cancel. "nope" matches nothing, because only one-character input is
    // compared by first letter.
    if (lower == name || (lower.size() == 1 && lower[0] == name[0])) return answer;
  }
  return std::nullopt;
}

}  // namespace zelk::status
