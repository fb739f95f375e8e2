// Test helpers: temporary folders, a CARGO_HOME whose bin/rustc is the real compiler that has
// the wasm32 target, and small shell scripts standing in for a broken toolchain.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <vector>
#include <string>

namespace qb::testing {

namespace fs = std::filesystem;

// Folders made by temp_dir, removed when the test program ends.
struct TempDirs {
  std::mutex m;
  std::vector<fs::path> dirs;
  ~TempDirs() {
    std::error_code ec;
    for (auto& d : dirs) fs::remove_all(d, ec);
  }
};
inline TempDirs& temp_dirs() {
  static TempDirs t;
  return t;
}

inline fs::path temp_dir(const std::string& tag) {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() /
               ("qb-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  std::lock_guard l(temp_dirs().m);
  temp_dirs().dirs.push_back(p);
  return p;
}

// CARGO_HOME as the test program started with it (CTest gives every test the build's toolchain
// home), taken before any test points CARGO_HOME elsewhere.
inline const std::string START_CARGO_HOME = [] {
  const char* h = std::getenv("CARGO_HOME");
  return std::string(h ? h : "");
}();

// A toolchain home with bin/rustc linked to the compiler that can build for wasm32.
inline fs::path real_cargo_home() {
  if (!START_CARGO_HOME.empty()) return START_CARGO_HOME;
  static fs::path home = [] {
    fs::path h = temp_dir("cargo");
    fs::create_directories(h / "bin");
    fs::create_symlink("/usr/bin/rustc", h / "bin" / "rustc");
    return h;
  }();
  return home;
}

// A small strategy that builds against the SDK.
inline constexpr const char* SIMPLE_STRATEGY =
    "/// Test\n"
    "pub struct T { e: Ind }\n"
    "impl Strategy for T {\n"
    "    fn init(c: &mut Ctx) -> Self { T { e: c.ema(Close, 5) } }\n"
    "    fn on_bar(&mut self, b: &Bar, o: &mut Orders) { if b.get(self.e) < b.close() { o.long(); } }\n"
    "}\n"
    "export!(T);\n";

// The small strategy with a comment of its own, so that it misses every cache.
inline std::string unique_source(const std::string& tag) {
  return std::string(SIMPLE_STRATEGY) + "// " + tag + " " + std::to_string(::getpid()) + " " +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A toolchain home whose bin/NAME is the given shell script.
inline fs::path fake_tool_home(const std::string& tag, const std::string& name, const std::string& body) {
  fs::path h = temp_dir(tag);
  fs::path p = h / "bin" / name;
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return h;
}

// Sets an environment variable for the lifetime of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace qb::testing
