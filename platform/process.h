// The running process: facts for reports, the program's own file, and work run
// in a child process so that its global state, crashes and hangs stay there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace exm {

// The largest resident memory the process has used so far, in bytes (0 where
// the system does not say).
int64_t PeakMemoryBytes();

// The full path of the running program's file, or "" where the system does not
// say (for the folder it was started from).
std::string RunningProgramPath();

// The folder of the running program's file, with its closing separator, or ""
// where the system does not say (for the programs installed beside it).
std::string RunningProgramFolder();

// A path that opens the running program's own file for reading, even when the
// file has been renamed since it started (for a program that reads a trailer
// appended to itself).
std::string RunningProgramFile();

// What a child run by RunInChild gave.
struct ChildResult {
  bool finished = false;  // ended by itself with exit code 0
  int exit_code = -1;     // when it ended by itself
  bool cut = false;       // it wrote more than allowed and was ended there
  std::vector<char> bytes;
};

// Runs `work` in a child process with a copy of this process's state as it is
// now (the POSIX backend forks; the calling thread alone runs in the child).
// `work` writes its output with WriteToParent and returns its exit code. At
// most `max_bytes` are read: a child that writes more is ended there (`cut`),
// as is one that writes nothing for `timeout_ms`. A backend without child
// processes runs `work` in this process.
ChildResult RunInChild(const std::function<int()>& work, size_t max_bytes, int timeout_ms);

// Output of the work RunInChild runs, to its parent. In a child whose parent
// no longer reads, the child ends at once with exit code 2.
void WriteToParent(const void* data, size_t size);

}  // namespace exm
