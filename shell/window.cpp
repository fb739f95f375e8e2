#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include <fmt/format.h>

namespace qb::shell {

namespace {

struct WindowState {
  GtkWindow* win = nullptr;
  bool maximized = false, minimized = false, fullscreen = false;
};

WindowState g_state;  // touched on the GTK main thread only

struct Job {
  std::string op;
  std::shared_ptr<ReplySink> reply;
};

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", pos_json(geo.x * scale, geo.y * scale)},
              {"size", size_json(geo.width * scale, geo.height * scale)},
              {"workArea", Json{{"position", pos_json(work.x * scale, work.y * scale)},
                                {"size", size_json(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

GdkMonitor* current_monitor() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g_state.win));
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  return gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
}

void run_job(const Job& j) {
  GtkWindow* w = g_state.win;
  const std::string& op = j.op;
  auto& r = *j.reply;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (op == "close") {
    r.ok(nullptr);
    // Destroying directly: a synthesized close request needs a window manager to arrive.
    gtk_widget_destroy(GTK_WIDGET(w));
  } else if (op == "minimize") {
    gtk_window_iconify(w);
    r.ok(nullptr);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (g_state.maximized)
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    r.ok(nullptr);
  } else if (op == "start_dragging") {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* ptr = d ? gdk_seat_get_pointer(gdk_display_get_default_seat(d)) : nullptr;
    if (!ptr) {
      r.err("window.start_dragging: no pointer");
      return;
    }
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    r.ok(nullptr);
  } else if (op == "is_maximized") {
    r.ok(g_state.maximized);
  } else if (op == "is_minimized") {
    r.ok(g_state.minimized);
  } else if (op == "is_fullscreen") {
    r.ok(g_state.fullscreen);
  } else if (op == "is_focused") {
    r.ok(static_cast<bool>(gtk_window_is_active(w)));
  } else if (op == "is_decorated") {
    r.ok(static_cast<bool>(gtk_window_get_decorated(w)));
  } else if (op == "is_resizable") {
    r.ok(static_cast<bool>(gtk_window_get_resizable(w)));
  } else if (op == "is_visible") {
    r.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
  } else if (op == "is_maximizable" || op == "is_minimizable" || op == "is_closable" ||
             op == "is_enabled") {
    r.ok(true);
  } else if (op == "is_always_on_top") {
    r.ok(false);
  } else if (op == "inner_size") {
    int iw = 0, ih = 0;
    gtk_window_get_size(w, &iw, &ih);
    r.ok(size_json(iw * scale, ih * scale));
  } else if (op == "outer_size" || op == "outer_position") {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle rect{0, 0, 0, 0};
    if (gw) gdk_window_get_frame_extents(gw, &rect);
    r.ok(op == "outer_size" ? size_json(rect.width * scale, rect.height * scale)
                            : pos_json(rect.x * scale, rect.y * scale));
  } else if (op == "inner_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    r.ok(pos_json(x * scale, y * scale));
  } else if (op == "scale_factor") {
    r.ok(static_cast<double>(scale));
  } else if (op == "title") {
    const char* t = gtk_window_get_title(w);
    r.ok(t ? t : "");
  } else if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    r.ok(dark ? "dark" : "light");
  } else if (op == "current_monitor") {
    r.ok(monitor_json(current_monitor()));
  } else if (op == "primary_monitor") {
    GdkDisplay* d = gdk_display_get_default();
    r.ok(monitor_json(d ? gdk_display_get_primary_monitor(d) : nullptr));
  } else if (op == "available_monitors") {
    Json list = Json::array();
    if (GdkDisplay* d = gdk_display_get_default())
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    r.ok(list);
  } else if (op == "cursor_position") {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* ptr = d ? gdk_seat_get_pointer(gdk_display_get_default_seat(d)) : nullptr;
    int x = 0, y = 0;
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    r.ok(pos_json(x * scale, y * scale));
  } else if (op == "get_all_windows") {
    r.ok(Json::array({"main"}));
  } else {
    r.err(fmt::format("window.{} is not supported on this platform", op));
  }
}

gboolean job_cb(gpointer p) {
  std::unique_ptr<Job> j(static_cast<Job*>(p));
  if (!g_state.win) {
    j->reply->err(fmt::format("window.{}: the window is gone", j->op));
  } else {
    run_job(*j);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer) {
  g_state.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  g_state.minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  g_state.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
  g_state.win = nullptr;
  gtk_main_quit();
}

// Shrinks the window until its outer frame fits the monitor's work area, then centres it.
void fit_to_monitor(GtkWindow* w, int width, int height) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m) {
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    // Undecorated: the outer size equals the inner size.
    int nw = std::max(0, width - std::max(0, width - work.width));
    int nh = std::max(0, height - std::max(0, height - work.height));
    gtk_window_resize(w, nw, nh);
  }
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
}

}  // namespace

bool open_display(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

void run_window(const WindowSettings& s, const std::string& url, Server& server,
                const std::function<void()>& ready) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  g_state.win = w;
  gtk_window_set_title(w, s.title.c_str());
  gtk_window_set_default_size(w, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_keep_above(w, s.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, s.skip_taskbar);
  gtk_window_set_accept_focus(w, s.focusable);

  // The page is German: the process locale (often C, which is no language tag) must not become
  // the page's language. Set before the view starts its web process.
  static const gchar* const languages[] = {"de-DE", nullptr};
  webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), languages);
  WebKitSettings* ws = webkit_settings_new();
  webkit_settings_set_enable_javascript(ws, s.scripts);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(ws, FALSE);
  webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(ws);
  g_object_unref(ws);
  gtk_container_add(GTK_CONTAINER(win), view);

  g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), nullptr);

  fit_to_monitor(w, s.width, s.height);
  server.set_window_handler([](const std::string& op, std::shared_ptr<ReplySink> reply) {
    // Always queued: the job must run on the GTK thread inside the event loop.
    g_idle_add(job_cb, new Job{op, std::move(reply)});
  });
  if (ready) ready();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  if (s.focus) gtk_window_present(w);
  gtk_main();
  server.set_window_handler(nullptr);
}

}  // namespace qb::shell
