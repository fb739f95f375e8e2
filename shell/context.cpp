#include "shell/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qb::shell {

namespace {

struct Area {
  const char* name;
  std::vector<const char*> allowed;  // the area's default set
  std::vector<const char*> others;   // the rest of its commands, refused unless granted singly
};

// The shell's built-in commands per area. The page reaches only the window area through our
// command server; the rest keeps the table complete for the shell's catalogue.
const std::vector<Area>& areas() {
  static const std::vector<Area> a = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "shell_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "fetch_profile_identifiers", "remove_data_store", "remove_profile", "set_app_theme",
        "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory", "resolve_external_bin"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
        "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible", "show_menu"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
        "reparent", "webview_close", "webview_hide", "webview_show", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"close", "minimize", "start_dragging", "toggle_maximize", "center", "create", "destroy",
        "hide", "maximize", "request_user_attention", "show", "start_resize_dragging",
        "unmaximize", "unminimize", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
        "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces"}},
  };
  return a;
}

// Areas outside the core set: their default sets exist but are granted to no window.
const std::vector<Area>& service_areas() {
  static const std::vector<Area> a = {
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };
  return a;
}

// Window commands granted one by one beside the default sets (the last two a second time).
const char* SINGLE_WINDOW_GRANTS[] = {"close",        "minimize",
                                     "start_dragging", "toggle_maximize",
                                     "is_maximized", "internal_toggle_maximize"};

AreaCatalogue catalogue_of(const Area& area) {
  AreaCatalogue c;
  auto add = [&](const char* cmd, bool default_member) {
    Permission allow{fmt::format("allow-{}", cmd), {cmd}, {}};
    Permission deny{fmt::format("deny-{}", cmd), {}, {cmd}};
    if (default_member) c.sets["default"].push_back(allow.id);
    c.permissions.emplace(allow.id, allow);
    c.permissions.emplace(deny.id, deny);
  };
  for (auto* cmd : area.allowed) add(cmd, true);
  for (auto* cmd : area.others) add(cmd, false);
  return c;
}

bool pattern_matches(const std::string& pat, const std::string& s) {
  // '*' matches any run of characters; everything else matches itself.
  size_t p = 0, i = 0, star = std::string::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p, ++i;
    } else if (star != std::string::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

Result<std::string> compile_pattern(const char* text) {
  std::string p = text;
  if (p.empty()) return err("empty window pattern");
  return p;
}

// A generated Ed25519 key in minisign's public-key file form, Base64-encoded as one line.
constexpr const char* UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDUyMzk3NTNGQjY3NzFGRUYKUldUdkgzZTJQ"
    "M1U1VXNGRDBsbUFHMDVjZXEyOVdyaHVWd0hlL0FVU3dtTm5CdEhzMUxldFZkOFoK";

}  // namespace

size_t PermissionTable::grant_count() const {
  size_t n = 0;
  for (auto& [k, g] : allowed) n += g.size();
  return n;
}

bool PermissionTable::admits(const std::string& key, const std::string& label, bool local) const {
  auto it = allowed.find(key);
  if (it == allowed.end()) return false;
  for (auto& g : it->second) {
    if (g.local != local) continue;
    for (auto& w : g.windows)
      if (pattern_matches(w, label)) return true;
  }
  return false;
}

std::string window_command_key(const std::string& op) { return "window|" + op; }

Result<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  if (auto plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = core.substr(dash + 1);
    core.resize(dash);
  }
  uint64_t parts[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = core.find('.', pos);
    if ((i < 2) != (end != std::string::npos)) return err("invalid version: " + text);
    std::string num = core.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (num.empty() || num.size() > 19 || (num.size() > 1 && num[0] == '0') ||
        num.find_first_not_of("0123456789") != std::string::npos)
      return err("invalid version: " + text);
    parts[i] = std::stoull(num);
    pos = end + 1;
  }
  v.major = parts[0], v.minor = parts[1], v.patch = parts[2];
  return v;
}

Result<Url> parse_url(const std::string& text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return err("invalid url: " + text);
  u.scheme = text.substr(0, sep);
  std::string rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    std::string port = hostport.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return err("invalid url: " + text);
    unsigned long p = std::stoul(port);
    if (p > 65535) return err("invalid url: " + text);
    u.port = static_cast<uint16_t>(p);
    hostport.resize(colon);
  }
  if (hostport.empty()) return err("invalid url: " + text);
  u.host = hostport;
  return u;
}

Result<AppContext> generate_context(WebAssets assets) {
  AppContext ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = "Quambrixel";
  c.identifier = "com.quambrixel.app";
  c.windows.push_back(WindowSettings{});
  QB_TRY(dev, parse_url("http://localhost:5173/"));
  c.dev_url = dev;
  c.frontend_dist = "../ui/dist";
  c.bundle_icons = {"icons/icon.ico"};
  c.license_file = "../LICENSE";
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = {"https://updates.quambrixel.app/download/latest.json"};
  updater["pubkey"] = UPDATE_PUBLIC_KEY;
  nlohmann::ordered_json windows = nlohmann::ordered_json::object();
  windows["installMode"] = "passive";
  updater["windows"] = windows;
  c.plugins["updater"] = updater;

  ctx.assets = std::make_unique<WebAssets>(std::move(assets));
  // No icon resource on this platform: the window keeps the desktop's default icon.
  ctx.icon = std::nullopt;

  ctx.package.name = c.product_name;
  QB_TRY(version, parse_semver("0.1.4"));
  ctx.package.version = version;
  ctx.package.package_name = "app";

  PermissionTable& t = ctx.permissions;
  for (auto& a : areas()) t.catalogue[a.name] = catalogue_of(a);
  for (auto& a : service_areas()) t.catalogue[a.name] = catalogue_of(a);
  AreaCatalogue core;
  for (auto& a : areas()) core.sets["default"].push_back(std::string(a.name) + ":default");
  t.catalogue["core"] = core;

  auto grant = [&](const std::string& key) -> Status {
    QB_TRY(pat, compile_pattern("main"));
    t.allowed[key].push_back(CommandGrant{true, {pat}, {}, std::nullopt});
    return ok_status();
  };
  for (auto& a : areas())
    for (auto* cmd : a.allowed) {
      auto s = grant(std::string(a.name) + "|" + cmd);
      if (!s) return std::move(s).take_error();
    }
  for (auto* cmd : SINGLE_WINDOW_GRANTS) {
    auto s = grant(window_command_key(cmd));
    if (!s) return std::move(s).take_error();
  }
  return ctx;
}

namespace {
struct ContextThread {
  WebAssets assets;
  std::optional<Result<AppContext>> out;
};

void* context_thread_body(void* p) {
  auto* job = static_cast<ContextThread*>(p);
  pthread_setname_np(pthread_self(), "app-context");
  job->out.emplace(generate_context(std::move(job->assets)));
  return nullptr;
}
}  // namespace

AppContext build_context_or_exit(WebAssets assets) {
  ContextThread job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(&th, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(th, nullptr);
  if (!job.out || !job.out->ok()) {
    std::fprintf(stderr, "failed to create the application context%s%s\n",
                 job.out ? ": " : "", job.out ? job.out->error().c_str() : "");
    std::exit(101);
  }
  return std::move(*job.out).value();
}

}  // namespace qb::shell
