// A private D-Bus session bus (dbus-run-session) with a notification server on it that records
// every Notify call, for the tests of desktop notifications.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qbtest {

// dbus-run-session with the notification server inside; its bus address on the first line.
struct NotifyBus {
  pid_t pid = -1;
  std::string address;
  std::filesystem::path log;

  // caps_file: the file whose lines the server announces as its capabilities; empty for the
  // default (body and body-markup).
  void start(const std::filesystem::path& log_file, const std::filesystem::path& caps_file = {}) {
    log = log_file;
    const char* src = getenv("QB_SOURCE_DIR");
    ASSERT_TRUE(src) << "QB_SOURCE_DIR names the source folder";
    const std::string script = std::string(src) + "/live/tests/notify_server.py";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      if (caps_file.empty())
        execlp("dbus-run-session", "dbus-run-session", "--", "/usr/bin/python3", script.c_str(), log.c_str(), nullptr);
      else
        execlp("dbus-run-session", "dbus-run-session", "--", "/usr/bin/python3", script.c_str(), log.c_str(),
               caps_file.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[4096];
    std::vector<std::string> lines;
    while (lines.size() < 2 && fgets(line, sizeof line, out)) {
      std::string l(line);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    fclose(out);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[1], "READY");
    address = lines[0];
  }
  ~NotifyBus() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log);
    std::string l;
    while (std::getline(f, l))
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

}  // namespace qbtest
