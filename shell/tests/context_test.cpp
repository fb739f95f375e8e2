// The context record: permission table, version, configuration, embedded assets.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/assets.h"
#include "shell/context.h"

namespace {

using namespace qb::shell;

const AppContext& ctx() {
  static AppContext c = build_context_or_exit(WebAssets::embedded());
  return c;
}

TEST(ContextTest, PermissionTableCounts) {
  const auto& t = ctx().permissions;
  EXPECT_EQ(t.allowed.size(), 101u);
  EXPECT_EQ(t.grant_count(), 103u);
  EXPECT_TRUE(t.denied.empty());
  size_t perms = 0;
  for (auto& [area, c] : t.catalogue) perms += c.permissions.size();
  EXPECT_EQ(t.catalogue.size(), 12u);
  EXPECT_EQ(perms, 386u);
  EXPECT_EQ(t.allowed.at("window|is_maximized").size(), 2u);
  EXPECT_EQ(t.allowed.at("window|internal_toggle_maximize").size(), 2u);
  EXPECT_EQ(t.catalogue.at("window").sets.at("default").size(), 28u);
}

TEST(ContextTest, WindowCommandsAdmittedOrRefused) {
  const auto& t = ctx().permissions;
  for (const char* ok : {"minimize", "close", "toggle_maximize", "start_dragging",
                         "internal_toggle_maximize", "is_maximized", "inner_size", "title"})
    EXPECT_TRUE(t.admits(window_command_key(ok), "main")) << ok;
  for (const char* no : {"maximize", "unmaximize", "set_title", "show", "hide", "set_size",
                         "set_position", "center", "create", "destroy", "bogus"})
    EXPECT_FALSE(t.admits(window_command_key(no), "main")) << no;
  EXPECT_FALSE(t.admits("notification|notify", "main"));
  EXPECT_FALSE(t.admits("notification|request_permission", "main"));
  EXPECT_FALSE(t.admits("updater|check", "main"));
  EXPECT_TRUE(t.admits("event|listen", "main"));
  EXPECT_FALSE(t.admits(window_command_key("minimize"), "other"));
  EXPECT_FALSE(t.admits(window_command_key("minimize"), "main", /*local=*/false));
}

TEST(ContextTest, ConfigurationAndVersion) {
  const auto& c = ctx();
  EXPECT_EQ(c.package.name, "Quambrixel");
  EXPECT_EQ(c.package.package_name, "app");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 4u);
  EXPECT_TRUE(c.package.version.pre.empty() && c.package.version.build.empty());
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.width, 1480);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.decorations);
  EXPECT_EQ(c.config.dev_url.port, 5173);
  const auto& up = c.config.plugins.at("updater");
  EXPECT_TRUE(up.at("endpoints").is_array());
  EXPECT_EQ(up.at("endpoints").size(), 1u);
  EXPECT_TRUE(up.at("endpoints")[0].get<std::string>().ends_with("/download/latest.json"));
  EXPECT_EQ(up.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(up.at("windows"), (nlohmann::ordered_json{{"installMode", "passive"}}));
  EXPECT_FALSE(parse_semver("1.2").ok());
  EXPECT_FALSE(parse_semver("01.2.3").ok());
}

TEST(AssetsTest, FetchMatchesExactPathsOnly) {
  const WebAssets& a = *ctx().assets;
  auto page = a.fetch("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("Quambrixel"), std::string::npos);
  EXPECT_FALSE(a.fetch("index.html"));
  EXPECT_FALSE(a.fetch("/INDEX.HTML"));
  EXPECT_FALSE(a.fetch("/"));
  EXPECT_EQ(a.enumerate().size(), a.size());
  EXPECT_EQ(a.page_hashes("/anything").size(), a.page_hashes("/index.html").size());
}

TEST(AssetsTest, DamagedEntryIsAbsentOthersUnaffected) {
  std::string text = "hello, page";
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(n);
  static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  AssetEntry table[] = {
      {"/a.txt", reinterpret_cast<const unsigned char*>(packed.data()), packed.size()},
      {"/b.txt", junk, sizeof junk},
  };
  WebAssets a(table, 2, {{CspSource::Script, "'sha256-x'"}});
  EXPECT_EQ(a.fetch("/a.txt"), std::optional<std::string>(text));
  EXPECT_FALSE(a.fetch("/b.txt"));
  ASSERT_EQ(a.page_hashes("/zzz").size(), 1u);
  EXPECT_EQ(a.page_hashes("/zzz")[0].text, "'sha256-x'");
}

}  // namespace
