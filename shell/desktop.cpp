#include "shell/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/text.h"

extern char** environ;

namespace qb::shell {

namespace {

constexpr size_t MAX_LINK_LENGTH = 8192;

// Every code point of the general categories Cc, Cf, Zs, Zl and Zp, as closed ranges: controls,
// invisible format characters (bidirectional overrides, zero-width marks) and spaces or line
// breaks of any kind. Made with Python's unicodedata (Unicode 14.0):
//   [cp for cp in range(0x110000) if unicodedata.category(chr(cp)) in {"Cc","Cf","Zs","Zl","Zp"}]
// joined into ranges, with the format controls U+13439..U+1343F that Unicode 15.0 added.
constexpr std::pair<char32_t, char32_t> HIDDEN_RANGES[] = {
    {0x0000, 0x0020}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool hidden_char(char32_t c) {
  const auto* it = std::upper_bound(std::begin(HIDDEN_RANGES), std::end(HIDDEN_RANGES), c,
                                    [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  return it != std::begin(HIDDEN_RANGES) && c <= std::prev(it)->second;
}

// A link whose every character is visible and not a space; invalid UTF-8 counts as hidden.
bool all_visible(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0 || hidden_char(text_detail::scalar_at(s, i, len))) return false;
    i += len;
  }
  return true;
}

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
  if (!all_visible(url)) return err("Der Link enthält Leer- oder Steuerzeichen und wird nicht geöffnet.");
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
