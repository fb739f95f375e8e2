#include "runner/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "common/utf8.h"
#include "runner/build_internal.h"
#include "runner/build_wasm_info.h"
#include "runner/gate.h"
#include "sdk/sdk_text.h"

namespace qb {

namespace fs = std::filesystem;

ToolLimits& tool_limits() {
  static ToolLimits limits;
  return limits;
}

ToolCommand cargo_tool_command(std::string_view tool) {
  ToolCommand cmd;
  cmd.program = std::string(tool);
  fs::path home;
  if (const char* ch = std::getenv("CARGO_HOME")) {
    home = ch;
  } else if (const char* up = std::getenv("HOME")) {  // the user profile on this platform
    home = fs::path(up) / ".cargo";
  } else {
    return cmd;
  }
  // No `.exe` here: programs on this platform have no extension.
  fs::path candidate = home / "bin" / std::string(tool);
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) cmd.program = candidate.string();
  return cmd;
}

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Streaming SipHash-1-3 (keys 0) over several pieces.
class Sip13 {
 public:
  void write(std::string_view d) {
    for (unsigned char ch : d) {
      tail_ |= uint64_t(ch) << (8 * ntail_);
      if (++ntail_ == 8) {
        s_.block(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    len_ += d.size();
  }
  void write_u8(uint8_t b) { write(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  void write_u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    write(std::string_view(b, 8));
  }
  uint64_t finish() const {
    Sip s = s_;
    s.block(tail_ | (uint64_t(len_ & 0xFF) << 56));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  Sip s_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t len_ = 0;
};

std::atomic<const std::string*> g_version{nullptr};
std::atomic<uint64_t> BUILD_COUNTER{0};

std::string trim_end(std::string s) {
  while (!s.empty() && ASCII_SPACE.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

}  // namespace

uint64_t siphash13(std::string_view data) {
  Sip13 h;
  h.write(data);
  return h.finish();
}

std::string build_cache_key(std::string_view sdk, std::string_view src, std::string_view version) {
  std::string flags;
  for (auto f : RUSTC_FLAGS) flags += f;
  uint64_t h[2];
  for (uint64_t seed : {1, 2}) {
    Sip13 s;
    s.write_u64(seed);
    for (std::string_view part : {sdk, src, version, std::string_view(flags), BUILD_WRAPPER}) {
      s.write(part);
      s.write_u8(0xFF);
    }
    h[seed - 1] = s.finish();
  }
  return fmt::format("{:016x}{:016x}", h[0], h[1]);
}

uint64_t next_build_number() { return BUILD_COUNTER.fetch_add(1); }

Result<std::string> rustc_version_text() {
  if (const std::string* v = g_version.load(std::memory_order_acquire)) return *v;
  ToolCommand cmd = cargo_tool_command("rustc");
  cmd.args = {"-vV"};
  int64_t limit_ms = tool_limits().probe_ms.load();
  auto r = run_captured(cmd, std::chrono::milliseconds(limit_ms));
  if (!r) return err(fmt::format("rustc nicht gefunden: {}", r.error()));
  if (r->timed_out)
    return err(fmt::format("rustc -vV: Zeitlimit ({} s) überschritten", (limit_ms + 999) / 1000));
  if (r->status != 0) return err(fmt::format("rustc -vV: {}", trim_ascii(utf8_lossy(r->err))));
  auto* fresh = new std::string(utf8_lossy(r->out));
  const std::string* expected = nullptr;
  if (!g_version.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

namespace detail {
void forget_rustc_version() {
  // The old text may still be read by a caller; it is left alive.
  g_version.store(nullptr);
}
}  // namespace detail

namespace build_detail {

Status write_file(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    done += size_t(w);
  }
  if (::close(fd) != 0) return err(os_error_text(errno));
  return ok_status();
}

Result<std::vector<uint8_t>> read_bytes(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

static std::string read_text_or_empty(const fs::path& p) {
  auto b = read_bytes(p);
  if (!b) return {};
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

Status compile_with_rustc(const fs::path& cache_dir, const std::string& key, std::string_view src,
                          std::string_view name) {
  uint64_t n = next_build_number();
  int pid = int(::getpid());
  fs::path dir = cache_dir / fmt::format("build-{}-{}-{}", key, pid, n);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Build-Verzeichnis: {}", os_error_text(ec)));
  for (auto [file, text] : {std::pair<const char*, std::string_view>{"main.rs", BUILD_WRAPPER},
                            {"sdk.rs", sdk_text()},
                            {"user.rs", src}}) {
    if (auto s = write_file(dir / file, text); !s) return err(fmt::format("Build-Verzeichnis: {}", s.error()));
  }
  fs::path log = dir / "rustc.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return err(fmt::format("Build-Verzeichnis: {}", os_error_text(errno)));

  ToolCommand cmd = cargo_tool_command("rustc");
  for (auto f : RUSTC_FLAGS) cmd.args.emplace_back(f);
  cmd.args.insert(cmd.args.end(), {"-o", "out.wasm", "main.rs"});
  cmd.cwd = dir;
  cmd.env_remove = {"RUSTC_BOOTSTRAP"};
  auto child = spawn_to_fd(cmd, log_fd);
  ::close(log_fd);
  if (!child) return err(fmt::format("rustc nicht startbar: {}", child.error()));

  auto waited = wait_with_limit(*child, std::chrono::milliseconds(tool_limits().build_ms.load()), BUILD_POLL);
  if (!waited) return err(waited.error());
  std::string log_text = read_text_or_empty(log);

  Status outcome = ok_status();
  if (waited->outcome == WaitOutcome::TimedOut) {
    outcome = err(fmt::format("rustc: Zeitlimit ({} s) überschritten", BUILD_TIME_LIMIT_S));
  } else if (waited->status != 0) {
    std::string msg = trim_end(replace_all(log_text, "--> user.rs", fmt::format("--> {}", name)));
    // A compiler that fails silently still must not look like an empty success message.
    if (msg.empty())
      msg = waited->status < 0 ? std::string("rustc wurde abgebrochen")
                               : fmt::format("rustc beendet mit Status {} ohne Meldung", waited->status);
    outcome = err(std::move(msg));
  } else {
    fs::path tmp = cache_dir / fmt::format("{}.{}-{}.wasm.tmp", key, pid, n);
    fs::rename(dir / "out.wasm", tmp, ec);
    if (!ec) fs::rename(tmp, cache_dir / fmt::format("{}.wasm", key), ec);
    if (ec) {
      outcome = err(fmt::format("Build-Verzeichnis: {}", os_error_text(ec)));
      fs::remove(tmp, ec);
    }
  }
  fs::remove_all(dir, ec);
  return outcome;
}

Result<Prepared> prepare(const fs::path& cache_dir, std::string_view src, std::string_view name) {
  if (auto g = check_source(name, src); !g) return std::move(g).take_error();
  QB_TRY(version, rustc_version_text());
  Prepared p;
  p.key = build_cache_key(sdk_text(), src, version);
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return err(fmt::format("Cache {}: {}", cache_dir.string(), os_error_text(ec)));
  p.wasm_path = cache_dir / fmt::format("{}.wasm", p.key);
  return p;
}

}  // namespace build_detail

using namespace build_detail;

Result<WasmBuild> build_wasm(const fs::path& cache_dir, std::string_view src, std::string_view name) {
  QB_TRY(prep, prepare(cache_dir, src, name));
  WasmBuild b;
  b.key = prep.key;
  b.wasm_path = prep.wasm_path;
  std::error_code ec;
  if (!fs::exists(b.wasm_path, ec)) {
    if (auto s = compile_with_rustc(cache_dir, b.key, src, name); !s) return std::move(s).take_error();
    b.compiled_now = true;
  }
  for (;;) {
    auto bytes = read_bytes(b.wasm_path);
    if (!bytes) return std::move(bytes).take_error();
    auto info = read_wasm_info(*bytes);
    if (info) {
      b.bytes = std::move(*bytes);
      return b;
    }
    // A damaged cache entry is built again once; a fresh build that is still broken fails.
    if (b.compiled_now) return err(fmt::format("WASM ungültig: {}", info.error()));
    if (auto s = compile_with_rustc(cache_dir, b.key, src, name); !s) return std::move(s).take_error();
    b.compiled_now = true;
  }
}

Status seed_strategies_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(fmt::format("{}: {}", dir.string(), os_error_text(ec)));
  if (it != fs::directory_iterator()) return ok_status();
  const StrategyTemplate& first = strategy_templates().front();
  fs::path p = dir / "ema_cross.rs";
  if (auto s = write_file(p, first.source); !s) return err(fmt::format("{}: {}", p.string(), s.error()));
  return ok_status();
}

}  // namespace qb
