// Test helper: text modules through wabt's wat2wasm, Rust through Debian's rustc.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::wasm::testing {

inline std::filesystem::path temp_dir() {
  static std::filesystem::path d = [] {
    char tmpl[] = "/tmp/qb_wasm_test_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return std::filesystem::path(tmpl);
  }();
  return d;
}

inline std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> wat(const std::string& text) {
  static int n = 0;
  auto dir = temp_dir();
  auto in = dir / ("m" + std::to_string(++n) + ".wat");
  auto out = dir / ("m" + std::to_string(n) + ".wasm");
  std::ofstream(in) << text;
  std::string cmd = "wat2wasm '" + in.string() + "' -o '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("wat2wasm failed for:\n" + text);
  return read_all(out);
}

// Builds a cdylib for wasm32-unknown-unknown with Debian's rustc 1.63.
inline std::vector<uint8_t> rust_wasm(const std::string& src, const std::string& name) {
  auto dir = temp_dir();
  auto in = dir / (name + ".rs");
  auto out = dir / (name + ".wasm");
  std::ofstream(in) << src;
  std::string cmd = "/usr/bin/rustc --target wasm32-unknown-unknown --crate-type cdylib -O --crate-name " + name +
                    " '" + in.string() + "' -o '" + out.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("rustc failed");
  return read_all(out);
}

}  // namespace qb::wasm::testing
