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
#include "common/file_env.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "runner/build_strategy.h"

namespace qb {

namespace fs = std::filesystem;

// The strategies folder joined with the name, or the refusal. Names never leave the folder.
Result<fs::path> strategy_path(const App& app, std::string_view name) {
  auto refuse = [&] { return err(fmt::format("Dateiname `{}`: nur Buchstaben, Ziffern, _ und -, Endung .rs", message_excerpt(name))); };
  if (name.size() <= 3 || name.substr(name.size() - 3) != ".rs") return refuse();
  for (char c : name.substr(0, name.size() - 3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return refuse();
  }
  return app.strategies_dir / std::string(name);
}

namespace {

// A strategy is a small text: more than the gate takes, with room for comments, is refused on
// both ways, so a stray large file can neither fill the memory nor the page's socket.
constexpr size_t MAX_STRATEGY_FILE_BYTES = 1u << 20;

std::string too_large(std::string_view name, uint64_t bytes) {
  return fmt::format("{}: Strategie-Datei zu groß ({} KB, max. {} KB)", name, bytes / 1024,
                     MAX_STRATEGY_FILE_BYTES / 1024);
}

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

// A link may point elsewhere inside the folder, never out of it.
bool stays_inside(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return true;  // missing: the open reports it
  auto rel = real.lexically_relative(real_dir);
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

Result<Reply> read_strategy(App& app, const std::string& name) {
  QB_TRY(path, strategy_path(app, name));
  if (!stays_inside(app.strategies_dir, path))
    return err(fmt::format("{}: Verknüpfung führt aus dem Strategie-Ordner hinaus", name));
  std::string text;
  if (int e = read_regular_file(path, MAX_STRATEGY_FILE_BYTES, &text)) {
    if (e == EFBIG) {
      std::error_code ec;
      return err(too_large(name, fs::file_size(path, ec)));
    }
    return err(fmt::format("{}: {}", name, read_error_text(e)));
  }
  if (!is_valid_utf8(text)) return err(fmt::format("{}: stream did not contain valid UTF-8", name));
  return Reply(Json(std::move(text)));
}

// Written to a temporary file in the same folder and renamed over the old one, so a failed
// write never leaves a strategy half written.
Result<Reply> write_strategy(App& app, const std::string& name, const std::string& src) {
  QB_TRY(path, strategy_path(app, name));
  if (src.size() > MAX_STRATEGY_FILE_BYTES) return err(too_large(name, src.size()));
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = app.strategies_dir / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
  if (int e = replace_file(file_env(), path, tmp, src)) return err(fmt::format("{}: {}", name, os_error_text(e)));
  return Reply(Json(nullptr));
}

}  // namespace

void register_strategy_commands(Registry& r) {
  r.add("strategies", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&] { return list_strategies(app); });
  });
  r.add("read_strategy", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    return guard_internal([&] { return read_strategy(app, name); });
  });
  r.add("write_strategy", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    QB_TRY(src, a.text("src"));
    return guard_internal([&] { return write_strategy(app, name, src); });
  });
  r.add("inspect", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    QB_TRY(src, a.text("src"));
    return guard_internal([&]() -> Result<Reply> {
      if (!app.wasm_runtime) throw std::runtime_error("keine WebAssembly-Laufzeit");
      QB_TRY(compiled, build_strategy(*app.wasm_runtime, src, name));
      return Reply(inputs_json(compiled.inputs));
    });
  });
}

}  // namespace qb
