// Test guests for the strategy host: the .wat files in guests/, assembled by wabt's wat2wasm.
#pragma once
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/bars.h"
#include "runner/host.h"
#include "runner/run.h"

namespace qb::test {

inline std::filesystem::path guests_dir() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  if (src == nullptr) throw std::runtime_error("QB_SOURCE_DIR not set");
  return std::filesystem::path(src) / "runner" / "tests" / "guests";
}

// The function-local static makes the directory once per process, and every later call returns the
// same path. mkdtemp overwrites the six X characters in place, so the template has to be a
// writable array.
inline std::filesystem::path scratch_dir() {
  static std::filesystem::path d = [] {
    char tmpl[] = "/tmp/qb_host_test_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return std::filesystem::path(tmpl);
  }();
  return d;
}

// Binary mode keeps .wasm bytes unchanged. A file that cannot be opened gives an empty string, not
// an exception.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each call takes a fresh number, so the files of one guest never overwrite those of another
// within the process. Not meant for concurrent calls, as the counter is a plain int.
inline std::vector<uint8_t> assemble(const std::string& text) {
  static int n = 0;
  const auto dir = scratch_dir();
  const auto in = dir / ("g" + std::to_string(++n) + ".wat");
  const auto out = dir / ("g" + std::to_string(n) + ".wasm");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before wat2wasm opens it.
  std::ofstream(in) << text;
  const std::string cmd = "wat2wasm '" + in.string() + "' -o '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("wat2wasm failed for " + in.string());
  const std::string bytes = read_text(out);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The strategy template with its holes filled; holes not given take these defaults.
using Holes = std::map<std::string, std::string>;
inline std::string strategy_text(const Holes& given) {
  Holes h = {{"PAGES", "3"},     {"ABI", "1024"}, {"VERSION", "04"}, {"RING", "147456"},
             {"RING_LEN", "64"}, {"FRAME_LEN", "12"}, {"INIT", ""},   {"RUN", ""},
             {"BAR", ""},        {"AFTER", ""},    {"DATA", ""}};
  // Given values replace defaults of the same name; a name that the template does not contain has
  // no effect.
  for (const auto& [k, v] : given) h[k] = v;
  std::string text = read_text(guests_dir() / "strategy.wat");
  for (const auto& [k, v] : h) {
    const std::string key = "{{" + k + "}}";
    // The search restarts at the front after each replacement, so a value must not contain its own
    // placeholder, or the loop would not end.
    for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), v);
  }
  if (text.find("{{") != std::string::npos) throw std::runtime_error("unfilled hole in strategy.wat");
  return text;
}

inline WasmRuntime& test_runtime() {
  static WasmRuntime rt = [] {
    auto r = new_wasm_runtime(scratch_dir() / ".cache", 8);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }();
  return rt;
}

// Module and linker have to belong to the same engine, so both come from rt. Tests that need a
// certain tier pass their own runtime, while strategy() and guest_file() use the shared one.
inline CompiledStrategy compile_guest(const std::vector<uint8_t>& bytes, WasmRuntime& rt = test_runtime()) {
  auto m = wasm::Module::compile(rt.engine, bytes.data(), bytes.size());
  if (!m.ok()) throw std::runtime_error("compile: " + m.error());
  auto pre = rt.linker->prelink(*m);
  if (!pre.ok()) throw std::runtime_error("prelink: " + pre.error());
  return CompiledStrategy{{}, std::make_shared<const wasm::PreModule>(std::move(pre).value())};
}

inline CompiledStrategy strategy(const Holes& holes = {}) { return compile_guest(assemble(strategy_text(holes))); }
inline CompiledStrategy guest_file(const std::string& name) {
  return compile_guest(assemble(read_text(guests_dir() / name)));
}

// Hourly bars from 2023-11-14 22:00 UTC on a slow wave, with UTC day ids.
struct TestBars {
  Bars bars;
  std::vector<DayId> day;
  // Every bar after the first opens on the previous wave value without its ripple. For i = 1, o is
  // 100 and c about 101.52, so the high is about 102.02 and the low 99.5.
  explicit TestBars(size_t n) {
    const int64_t t0 = 1'699'999'200'000'000;
    for (size_t i = 0; i < n; ++i) {
      const double c = 100 + 10 * std::sin(static_cast<double>(i) / 7.0) + 0.1 * static_cast<double>(i % 5);
      const double o = i == 0 ? c : 100 + 10 * std::sin(static_cast<double>(i - 1) / 7.0);
      push_bar(bars, t0 + static_cast<int64_t>(i) * 3'600'000'000, o, std::max(o, c) + 0.5, std::min(o, c) - 0.5, c,
               1000);
      // Times are in microseconds, so the divisor is one day. Bars 0 and 1 (22:00 and 23:00) share
      // a day id and bar 2 starts the next.
      day.push_back(static_cast<DayId>(floor_div(bars.t.back(), 86'400'000'000)));
    }
  }
};

inline SimConfig units_cfg() {
  SimConfig c;
  c.sizing = Sizing::Units;
  c.size = 1;
  return c;
}

}  // namespace qb::test
