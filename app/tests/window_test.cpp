// The real window on a virtual display: the page's window commands reach it, and closing it
// ends the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/tests/ws_client.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

bool have_xvfb() { return system("command -v xvfb-run >/dev/null 2>&1") == 0; }

TEST(WindowTest, WindowCommandsAndClose) {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  fs::path dir = fs::temp_directory_path() / ("qb_window_" + std::to_string(getpid()));
  fs::remove_all(dir);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("QUAMBRI_DATA", (dir / "data").c_str(), 1);
    // The page asks the update feed at start; a closed local port instead of the real feed.
    setenv("QB_UPDATE_FEED", "http://127.0.0.1:9/download/latest.json", 1);
    // A display number of our own: two `xvfb-run -a` started at once can pick the same one.
    std::string display = std::to_string(200 + getpid() % 3000);
    execlp("xvfb-run", "xvfb-run", "-n", display.c_str(), "-s", "-screen 0 1600x1000x24", QB_BIN, "--print-url",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")))
      << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto ws = WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
  ASSERT_TRUE(ws);

  auto win = [&](const std::string& op) { return ws->call({{"id", 1}, {"window", op}}); };
  EXPECT_EQ(win("title")["ok"], "Quambrixel");
  EXPECT_EQ(win("is_decorated")["ok"], false);
  EXPECT_EQ(win("is_resizable")["ok"], true);
  EXPECT_EQ(win("is_maximized")["ok"], false);
  EXPECT_EQ(win("get_all_windows")["ok"], Json::array({"main"}));
  EXPECT_EQ(win("maximize")["err"], "window.maximize not allowed");
  // The window reaches its configured size once it is mapped.
  Json size;
  for (int i = 0; i < 50; ++i) {
    size = win("inner_size")["ok"];
    if (size == Json{{"width", 1480}, {"height", 920}}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(size, (Json{{"width", 1480}, {"height", 920}}));
  EXPECT_TRUE(win("inner_position")["ok"].contains("x"));

  EXPECT_EQ(win("close"), (Json{{"id", 1}, {"ok", nullptr}}));
  int status = -1;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status)) {
    if (pid > 0) kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "closing the window did not end the program";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(fds[0]);
  fs::remove_all(dir);
}

}  // namespace
