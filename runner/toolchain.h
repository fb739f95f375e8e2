// Whether the user's toolchain can build strategies: `rustc` runs and the standard library of
// wasm32-unknown-unknown is installed; and installing that target with `rustup`.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qb {

struct ToolchainStatus {
  std::optional<std::string> rustc;  // `rustc --version`, trimmed; none when it cannot run
  bool wasm = false;                 // the target's library folder holds libcore*
  std::string confinement;           // how compiler runs are confined, in German
};

// Trimmed standard output of `rustc ARGS`, or nothing when it cannot start, fails or hangs.
std::optional<std::string> run_rustc_probe(const std::vector<std::string>& args);

ToolchainStatus toolchain_probe();

// {"rustc": text or null, "wasm": bool, "confinement": text}
nlohmann::json toolchain_status_json(const ToolchainStatus& s);

// Command `toolchain_status`: never fails.
nlohmann::json toolchain_status();

// Command `toolchain_install_target`: `rustup target add wasm32-unknown-unknown`, then the status.
Result<nlohmann::json> toolchain_install_target();

}  // namespace qb
