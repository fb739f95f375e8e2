// The record the program starts its shell from: shipped configuration, package details,
// window icon, the permission table of the page's built-in commands and the web assets.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/assets.h"

namespace qb::shell {

struct WindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Quambrixel";
  int width = 1480, height = 920;
  int min_width = 1000, min_height = 640;
  bool centered = false;
  bool visible = true, focus = true, focusable = true;
  bool maximized = false, fullscreen = false;
  bool resizable = true;
  bool minimizable = true, maximizable = true, closable = true;
  bool decorations = false;  // the page draws its own title bar
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool zoom_hotkeys = false;
  bool browser_accelerator_keys = true;
  bool incognito = false;
  bool use_https_scheme = false;
  bool scripts = true;
};

struct Url {
  std::string scheme, host;
  uint16_t port = 0;
  std::string path;
};

struct AppConfiguration {
  std::string product_name;
  std::string identifier;
  std::vector<WindowSettings> windows;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string license_file;
  nlohmann::ordered_json plugins;  // service name -> settings
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors, description;
  std::string package_name;
};

struct RgbaImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};

struct CommandGrant {
  bool local = true;
  std::vector<std::string> windows;  // window label patterns
  std::vector<std::string> webviews;
  std::optional<uint64_t> scope;
};

struct Permission {
  std::string id;  // "allow-minimize", "deny-minimize"
  std::vector<std::string> allow, deny;
};

struct AreaCatalogue {
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // "default" -> permission ids
};

struct PermissionTable {
  std::map<std::string, AreaCatalogue> catalogue;
  std::map<std::string, std::vector<CommandGrant>> allowed;  // "area|operation" -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  size_t grant_count() const;
  // Whether the page of window `label`, served by the program itself, may call `key`.
  bool admits(const std::string& key, const std::string& label, bool local = true) const;
};

struct AppContext {
  AppConfiguration config;
  PackageDetails package;
  std::optional<RgbaImage> icon;
  PermissionTable permissions;
  std::unique_ptr<WebAssets> assets;
};

Result<SemVer> parse_semver(const std::string& text);
Result<Url> parse_url(const std::string& text);

Result<AppContext> generate_context(WebAssets assets);
// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A thread
// that cannot be started or a failed build ends the process with status 101.
AppContext build_context_or_exit(WebAssets assets);

// The permission key of a window command sent by the page ("minimize" -> "window|minimize").
std::string window_command_key(const std::string& op);

}  // namespace qb::shell
