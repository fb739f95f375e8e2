#include "runner/toolchain.h"

#include <filesystem>
#include <fmt/format.h>

#include "runner/build.h"
#include "runner/build_process.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

std::string lossy(std::string_view s) {
  // Only whether the text is valid matters for the display; invalid bytes become U+FFFD.
  std::string out;
  size_t i = 0, n = s.size();
  auto cont = [&](size_t k) { return k < n && (uint8_t(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = uint8_t(s[i]);
    size_t len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) len = 2;
    else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      uint8_t b1 = uint8_t(s[i + 1]);
      if (!((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))) len = 3;
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint8_t b1 = uint8_t(s[i + 1]);
      if (!((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90))) len = 4;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

std::optional<std::string> run_rustc_probe(const std::vector<std::string>& args) {
  ToolCommand cmd = cargo_tool_command("rustc");
  cmd.args = args;
  auto r = run_captured(cmd, std::chrono::milliseconds(tool_limits().probe_ms.load()));
  if (!r || r->timed_out || r->status != 0) return std::nullopt;
  return trimmed(lossy(r->out));
}

ToolchainStatus toolchain_probe() {
  ToolchainStatus st;
  if (auto dir = run_rustc_probe({"--print", "target-libdir", "--target", "wasm32-unknown-unknown"})) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(*dir), ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string nm = lossy(it->path().filename().string());
        if (nm.size() >= 7 && nm.compare(0, 7, "libcore") == 0) {
          st.wasm = true;
          break;
        }
      }
    }
  }
  st.rustc = run_rustc_probe({"--version"});
  return st;
}

nlohmann::json toolchain_status_json(const ToolchainStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["rustc"] = s.rustc ? nlohmann::json(*s.rustc) : nlohmann::json(nullptr);
  j["wasm"] = s.wasm;
  return j;
}

nlohmann::json toolchain_status() { return toolchain_status_json(toolchain_probe()); }

Result<nlohmann::json> toolchain_install_target() {
  ToolCommand cmd = cargo_tool_command("rustup");
  cmd.args = {"target", "add", "wasm32-unknown-unknown"};
  // Downloading the target may take long; no limit here.
  auto r = run_captured(cmd, std::nullopt);
  if (!r) return err(fmt::format("rustup nicht gefunden: {}", r.error()));
  if (r->status != 0) return err(trimmed(lossy(r->err)));
  return toolchain_status();
}

}  // namespace qb
