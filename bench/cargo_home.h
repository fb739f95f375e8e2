// Benchmarks run outside CTest too: without CARGO_HOME, a toolchain home under `root` that holds
// Debian's rustc.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qbbench {

inline void default_cargo_home(const std::filesystem::path& root) {
  if (std::getenv("CARGO_HOME")) return;
  const std::filesystem::path home = root / "cargo";
  std::filesystem::create_directories(home / "bin");
  std::error_code ec;
  std::filesystem::create_symlink("/usr/bin/rustc", home / "bin" / "rustc", ec);
  ::setenv("CARGO_HOME", home.c_str(), 1);
}

}  // namespace qbbench
