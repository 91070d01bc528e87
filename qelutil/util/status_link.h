#pragma once
// The utility library's questions and messages go through the progress
// functions (StatusAsk, StatusMessage). They are looked up as weak symbols
// so that this part of the library also links and runs in builds without
// the progress back-ends; there a question takes its default answer and a
// message goes to stderr.

namespace qelutil {

bool AskYesNo(const char* question, bool default_no);
void ShowMessage(const char* text, bool error);

}  // namespace qelutil
