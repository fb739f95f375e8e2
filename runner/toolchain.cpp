#include "runner/toolchain.h"

#include <filesystem>
#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "runner/build.h"
#include "runner/build_process.h"
#include "runner/confine.h"

namespace qb {

namespace fs = std::filesystem;

std::optional<std::string> run_rustc_probe(const std::vector<std::string>& args) {
  ToolCommand cmd = cargo_tool_command("rustc");
  cmd.args = args;
  auto r = run_captured(cmd, std::chrono::milliseconds(tool_limits().probe_ms.load()));
  if (!r || r->timed_out || r->status != 0) return std::nullopt;
  return std::string(trim_ascii(utf8_lossy(r->out)));
}

ToolchainStatus toolchain_probe() {
  ToolchainStatus st;
  if (auto dir = run_rustc_probe({"--print", "target-libdir", "--target", "wasm32-unknown-unknown"})) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(*dir), ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string nm = utf8_lossy(it->path().filename().string());
        if (nm.size() >= 7 && nm.compare(0, 7, "libcore") == 0) {
          st.wasm = true;
          break;
        }
      }
    }
  }
  st.rustc = run_rustc_probe({"--version"});
  st.confinement = confinement_text();
  return st;
}

nlohmann::json toolchain_status_json(const ToolchainStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["rustc"] = s.rustc ? nlohmann::json(*s.rustc) : nlohmann::json(nullptr);
  j["wasm"] = s.wasm;
  j["confinement"] = s.confinement;
  return j;
}

nlohmann::json toolchain_status() { return toolchain_status_json(toolchain_probe()); }

Result<nlohmann::json> toolchain_install_target() {
  ToolCommand cmd = cargo_tool_command("rustup");
  cmd.args = {"target", "add", "wasm32-unknown-unknown"};
  // Downloading the target may take long; no limit here.
  auto r = run_captured(cmd, std::nullopt);
  if (!r) return err(fmt::format("rustup nicht gefunden: {}", r.error()));
  if (r->status != 0) return err(std::string(trim_ascii(utf8_lossy(r->err))));
  return toolchain_status();
}

}  // namespace qb
