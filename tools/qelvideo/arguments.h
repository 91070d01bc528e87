#pragma once
// Option values shared by the qelvideo commands.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/qelvideo/console.h"

namespace qelvideo {

// A decimal number 0..max, nothing else in the text.
bool ParseUnsigned(const char* text, uint32_t max, uint32_t* out);
// A frame rate: "25", "29.97" or "30000/1001" (also "30000;1001"), read by
// the utility library's atofr; both parts come out positive.
bool ParseRate(const char* text, int32_t* num, int32_t* den);

// A command's option table drives both its parsing and its --help.
template <class Args>
struct Option {
  const char* name;
  const char* argument;  // nullptr for a switch
  const char* help;
  bool (*apply)(Args& args, const char* value);
};

// The "  --name ARG  help" lines of --help, names padded to `width`, and -h.
template <class Args, size_t N>
void PrintOptions(const Option<Args> (&options)[N], int width) {
  for (const Option<Args>& o : options) {
    const std::string left = std::string("--") + o.name + (o.argument ? std::string(" ") + o.argument : "");
    std::printf("  %-*s %s\n", width, left.c_str(), o.help);
  }
  std::printf("  %-*s %s\n", width, "-h, --help", "show this help");
}

// An option taken from the command line: its entry and its value ("" for
// a switch).
template <class Args>
struct TakenOption {
  const Option<Args>* option = nullptr;
  std::string value;
};

// Takes argv[*i] ("--name", "--name=value" or "--name value", moving *i
// past a separate value) as an entry of `options`. On an unknown name or a
// missing value says so for `command` and returns an empty result.
template <class Args, size_t N>
TakenOption<Args> TakeOption(const char* command, const Option<Args> (&options)[N], int argc, char** argv, int* i) {
  const char* arg = argv[*i];
  std::string_view name(arg + 2);
  TakenOption<Args> taken;
  bool inlineValue = false;
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    taken.value = std::string(name.substr(eq + 1));
    name = name.substr(0, eq);
    inlineValue = true;
  }
  for (const Option<Args>& o : options) {
    if (name == o.name) taken.option = &o;
  }
  if (taken.option == nullptr) {
    Error("%s: unknown option '%s' (try 'qelvideo %s --help')", command, arg, command);
    return {};
  }
  if (taken.option->argument != nullptr && !inlineValue) {
    if (*i + 1 >= argc) {
      Error("%s: --%s needs a value (%s)", command, taken.option->name, taken.option->argument);
      return {};
    }
    taken.value = argv[++*i];
  }
  return taken;
}

// An encoder decision set: "improved" or "documented" (ZELK_TUNING_*).
bool ParseTuning(const char* text, uint32_t* out);
inline constexpr const char* kTuningHelp =
    "encoder decisions: improved (default; the most quality for the size) or documented (the "
    "library's default decisions, the files it has always written)";

}  // namespace qelvideo
