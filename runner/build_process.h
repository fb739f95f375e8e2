// Child processes for the toolchain: a program with arguments, started in a process group of
// its own (so a time limit can end it together with everything it started), with a chosen
// working folder and variables removed from the inherited environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/os_error.h"

#include "common/result.h"

namespace qb {

class LandlockRules;

struct ToolCommand {
  std::string program;  // a full path, or a bare name looked up on the search path
  std::vector<std::string> args;
  std::filesystem::path cwd;            // empty: the program's own working folder
  std::vector<std::string> env_remove;  // variables not passed on to the child
  std::vector<std::string> env_add;     // "NAME=value" set in the child's environment
  uint64_t memory_limit = 0;            // address-space limit of the child in bytes; 0: none
  const LandlockRules* landlock = nullptr;  // put in force in the child before exec
};

// The program as execve wants it: a name without a slash looked up on the search path (the
// name itself when nothing is found).
std::string resolve_program(const std::string& program);


struct Captured {
  int status = -1;  // exit code; -1 when the child ended through a signal
  bool timed_out = false;
  std::string out, err;
};

// Runs the command to its end with standard input on the null device, capturing standard output
// and error. With a limit, a child still running after it is killed with its whole group
// (timed_out set). Fails only when the child cannot be started (the OS error text).
Result<Captured> run_captured(const ToolCommand& cmd, std::optional<std::chrono::milliseconds> limit);

// A started child whose standard input and output go to the null device and whose standard
// error goes to the open file `err_fd`, with the command's memory limit and confinement set
// before it runs.
// Fails with the OS error text when it cannot be started.
struct Child {
  int pid = -1;
};
Result<Child> spawn_to_fd(const ToolCommand& cmd, int err_fd);

enum class WaitOutcome { Exited, TimedOut };
struct WaitResult {
  WaitOutcome outcome;
  int status = -1;  // exit code when Exited; -1 for a signal
};

// Polls the child every `poll` until it ends; once more than `limit` has passed, kills its group
// and reaps it. Fails with the OS error text when asking for the child's state fails.
Result<WaitResult> wait_with_limit(Child child, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds poll);

}  // namespace qb
