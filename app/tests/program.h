// The real program (QB_BIN) started with --serve on a data folder, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qbtest {

struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string line;

  // Starts the program (QB_BIN or a copy of it) with QUAMBRI_DATA = data, the given extra
  // variables and arguments, and reads its one line.
  static Program start(const std::filesystem::path& data, const std::vector<std::string>& extra = {},
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& bin = QB_BIN) {
    Program p;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    p.pid = fork();
    if (p.pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("QUAMBRI_DATA", data.c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> args = {bin, "--serve"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    p.out = fds[0];
    char c;
    while (read(p.out, &c, 1) == 1 && c != '\n') p.line += c;
    return p;
  }

  // Ends the program at once with SIGKILL, as a crash or a power cut would; nothing without a start.
  void kill_hard() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
  }

  // Stops the program; what it printed after its line.
  // Safe to call twice or without a start: kill(-1) would signal every process of the user.
  std::string stop() {
    if (pid <= 0) return {};
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    close(out);
    pid = -1;
    out = -1;
    return rest;
  }
};

}  // namespace qbtest
