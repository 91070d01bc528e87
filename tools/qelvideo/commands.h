#pragma once
// The subcommands of qelvideo. Each takes the arguments after its own name
// (argv[0] is the subcommand name) and returns the process exit code.

namespace qelvideo {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

int RunFeatures(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunEncode(int argc, char** argv);
int RunDecode(int argc, char** argv);
int RunDemo(int argc, char** argv);
int RunConvert(int argc, char** argv);

}  // namespace qelvideo
