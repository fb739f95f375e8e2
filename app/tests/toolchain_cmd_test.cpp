// The templates and toolchain commands as registered, and the first template at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/dispatch.h"
#include "runner/confine.h"
#include "sdk/sdk_text.h"

namespace {

namespace fs = std::filesystem;

// Starts the app in the test process, looks commands up in a registry and calls their bodies
// directly, without a server or a socket. The start must have written the first template into the
// strategies folder, byte for byte as the templates command returns it. Then PATH and CARGO_HOME
// are pointed at a folder that does not exist, so that neither can lead to a toolchain, and the
// status and install commands must report its absence. These variables are process-wide, so the
// order of the steps matters.
TEST(ToolchainCommands, TemplatesStatusAndSeededFolder) {
  fs::path dir = fs::temp_directory_path() / ("qb_tc_" + std::to_string(getpid()));
  fs::remove_all(dir);
  setenv("QUAMBRI_DATA", (dir / "data").c_str(), 1);
  auto app = qb::setup_app("com.quambrixel.test");
  ASSERT_TRUE(app.ok()) << app.error();
  std::ifstream f((*app)->strategies_dir / "ema_cross.rs", std::ios::binary);
  std::string seeded((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(seeded, qb::strategy_templates()[0].source);

  qb::Registry reg;
  qb::register_commands(reg);
  const qb::Command* t = reg.find("templates");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->arm, qb::Arm::Sync);
  qb::Args none("templates", qb::Json::object());
  auto r = t->body(**app, none);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->value.size(), 13u);
  // Each row is a pair of file name and source, in the order of strategy_templates(), whose first
  // entry is also the one written at start-up.
  EXPECT_EQ(r->value[0][0], "ema_cross.rs");
  EXPECT_EQ(r->value[12][0], "trail_scale_out.rs");
  EXPECT_EQ(r->value[0][1].get<std::string>(), seeded);

  // Without any toolchain the status says so and the install names the missing rustup.
  setenv("CARGO_HOME", (dir / "nothing").c_str(), 1);
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir / "nothing").c_str(), 1);
  const qb::Command* s = reg.find("toolchain_status");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->arm, qb::Arm::Task);
  qb::Args a("toolchain_status", qb::Json::object());
  auto st = s->body(**app, a);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->value["rustc"], nullptr);
  EXPECT_EQ(st->value["wasm"], false);
  EXPECT_EQ(st->value["confinement"], qb::confinement_text());
  const qb::Command* i = reg.find("toolchain_install_target");
  ASSERT_NE(i, nullptr);
  qb::Args b("toolchain_install_target", qb::Json::object());
  auto in = i->body(**app, b);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error(), "rustup nicht gefunden: Datei oder Verzeichnis nicht gefunden (os error 2)");
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
