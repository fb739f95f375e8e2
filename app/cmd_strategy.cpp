// The strategy files in the strategies folder and the inspection of a source's inputs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/run_state.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "runner/build_strategy.h"

namespace qb {

namespace fs = std::filesystem;

// The strategies folder joined with the name, or the refusal. Names never leave the folder.
Result<fs::path> strategy_path(const App& app, std::string_view name) {
  auto refuse = [&] { return err(fmt::format("Dateiname `{}`: nur Buchstaben, Ziffern, _ und -, Endung .rs", name)); };
  if (name.size() <= 3 || name.substr(name.size() - 3) != ".rs") return refuse();
  for (char c : name.substr(0, name.size() - 3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return refuse();
  }
  return app.strategies_dir / std::string(name);
}

namespace {

Result<Reply> list_strategies(App& app) {
  std::error_code ec;
  fs::directory_iterator it(app.strategies_dir, ec);
  if (ec) return err(os_error_text(ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (!is_valid_utf8(n) || !strategy_path(app, n)) continue;
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return Reply(Json(names));
}

Result<Reply> read_strategy(App& app, const std::string& name) {
  QB_TRY(path, strategy_path(app, name));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("{}: {}", name, os_error_text(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(fmt::format("{}: {}", name, os_error_text(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) {
    const size_t bad = utf8_valid_prefix(text);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n');
    return err(fmt::format("{}: kein gültiger UTF-8-Text (Zeile {}, Byte {})", name, line, bad + 1));
  }
  return Reply(Json(std::move(text)));
}

// Written to a temporary file in the same folder and renamed over the old one, so a failed
// write never leaves a strategy half written.
Result<Reply> write_strategy(App& app, const std::string& name, const std::string& src) {
  QB_TRY(path, strategy_path(app, name));
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = app.strategies_dir / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
  auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return err(fmt::format("{}: {}", name, os_error_text(e)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(fmt::format("{}: {}", name, os_error_text(errno)));
  size_t off = 0;
  while (off < src.size()) {
    ssize_t n = ::write(fd, src.data() + off, src.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return Reply(Json(nullptr));
}

}  // namespace

void register_strategy_commands(Registry& r) {
  r.add("strategies", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return list_strategies(app);
  });
  r.add("read_strategy", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    return read_strategy(app, name);
  });
  r.add("write_strategy", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    QB_TRY(src, a.text("src"));
    return write_strategy(app, name, src);
  });
  r.add("inspect", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    QB_TRY(src, a.text("src"));
    if (!app.wasm_runtime) throw std::runtime_error("keine WebAssembly-Laufzeit");
    QB_TRY(compiled, build_strategy(*app.wasm_runtime, src, name));
    return Reply(inputs_json(compiled.inputs));
  });
}

}  // namespace qb
