#include "shell/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/os_error.h"

extern char** environ;

namespace qb::shell {

namespace {

constexpr size_t MAX_LINK_LENGTH = 8192;

bool lower_equals(const std::string& s, size_t n, const char* want) {
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i] || want[i] == 0) return false;
  }
  return want[n] == 0;
}

}  // namespace

Status check_link(const std::string& url) {
  if (url.size() > MAX_LINK_LENGTH) return err("Der Link ist zu lang.");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return err("Der Link enthält Leer- oder Steuerzeichen und wird nicht geöffnet.");
  const size_t colon = url.find(':');
  if (colon == std::string::npos || !lower_equals(url, colon, "https") || url.compare(colon, 3, "://") != 0)
    return err("Nur https-Links werden geöffnet.");
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Never echo the link: its user part may hold a password.
  if (authority.find('@') != std::string::npos) return err("Links mit Zugangsdaten werden nicht geöffnet.");
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return err("Der Link hat keinen gültigen Host: " + url);
    host = host.substr(0, close + 1);
  } else if (const size_t p = host.rfind(':'); p != std::string::npos) {
    host.resize(p);
  }
  if (host.empty() || host == "[]") return err("Der Link hat keinen Host: " + url);
  return ok_status();
}

Status open_in_desktop(const std::string& target) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Its own session: the handler outlives neither a signal to the program's group nor its terminal.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  std::string prog = "xdg-open";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return err(target + ": " + os_error_message(rc));
  // Reap it whenever it ends; its exit status is the handler's business.
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_status();
}

std::filesystem::path shown_data_folder(const std::filesystem::path& data_dir) {
  std::filesystem::path p = data_dir;
  while (p.has_filename() == false && p.has_relative_path()) p = p.parent_path();
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return data_dir;
  return parent;
}

}  // namespace qb::shell
