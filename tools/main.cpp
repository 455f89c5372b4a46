// exemusic: without arguments plays the embedded song; otherwise runs one of
// the commands listed in tools/commands.inc.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/simd.h"
#include "platform/cpu.h"
#include "tools/command.h"

namespace exm {
namespace {

// One row of the command table: the name typed, the entry function and the summary shown in help.
struct Command {
  std::string_view name;
  CommandFunction run;
  std::string_view summary;
};

// Each EXM_COMMAND line of commands.inc becomes one row here, in file order, and that order is
// both the help listing order and the search order.
constexpr Command kCommands[] = {
#define EXM_COMMAND(name, function, summary) {name, function, summary},
#include "tools/commands.inc"
#undef EXM_COMMAND
};

void PrintHelp() {
  std::string text =
      "Usage: exemusic [COMMAND [ARGS...]]\n"
      "\n"
      "Without a command, plays the embedded song and writes exemusic.wav.\n"
      "\n"
      "Commands:\n";
  for (const Command& command : kCommands) {
    text += "  " + std::string(command.name);
    // Pads names to a 12-character column; a name of 12 or more characters gets a single space.
    // For example, "play" gets 8 spaces.
    text.append(command.name.size() < 12 ? 12 - command.name.size() : 1, ' ');
    text += std::string(command.summary) + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  -h, --help  show this help; 'exemusic COMMAND --help' shows a command's\n"
      "  --version   show the version\n";
  std::fputs(text.c_str(), stdout);
}

// A linear search that returns the first row whose name matches, or nullptr.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

int Main(std::span<const std::string_view> args) {
  if (args.empty()) return DefaultPlayer();
  const std::string_view first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    // "help X" runs command X with "--help" as its only argument. An unknown X gives a usage error
    // with an empty command, so the hint points to "exemusic --help".
    if (first == "help" && args.size() > 1) {
      const Command* command = FindCommand(args[1]);
      if (command == nullptr) {
        return UsageError("", "unknown command '" + std::string(args[1]) + "'");
      }
      static constexpr std::string_view kHelp[] = {"--help"};
      return command->run(std::span<const std::string_view>(kHelp));
    }
    PrintHelp();
    return kExitOk;
  }
  if (first == "--version") {
    std::fwrite(kVersionText.data(), 1, kVersionText.size(), stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(first);
  if (command == nullptr) {
    // A word starting with '-' is reported as an unknown option rather than an unknown command.
    const std::string what = first.starts_with("-") ? "unknown option '" : "unknown command '";
    return UsageError("", what + std::string(first) + "'");
  }
  // The command receives only the words after its name.
  return command->run(args.subspan(1));
}

// Without SSE4.1 the player shows its error text, pauses five seconds and ends
// with 0; the other commands fail. Only C library calls run here, so that no
// code built for SSE4.1 runs before the check.
int NoSse41(int argc, char** argv) {
  // With no command, or with "play", the player's own error screen is shown; any other command
  // prints a message and ends with 1.
  if (argc < 2 || std::strcmp(argv[1], "play") == 0) return ShowNoSse41Error();
  std::fputs("exemusic: this program needs a processor with SSE4.1\n", stderr);
  return 1;
}

}  // namespace
}  // namespace exm

int main(int argc, char** argv) {
  // This check comes before anything else runs, including the SIMD notice and argument handling.
  if (!exm::CpuHasSse41()) return exm::NoSse41(argc, argv);
  if (const std::string notice = exm::SimdNotice(); !notice.empty())
    std::fprintf(stderr, "exemusic: %s\n", notice.c_str());
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const int code = exm::Main(args);
  // A failed flush of stdout turns success into kExitFailure; any other exit code is returned
  // unchanged.
  if (std::fflush(stdout) != 0 && code == exm::kExitOk) {
    return exm::Fail(exm::kExitFailure, "cannot write to standard output");
  }
  return code;
}
