#include "live/notify.h"

#include <libnotify/notify.h>

#include <mutex>

namespace qb {

std::string notification_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Status show_notification(const std::string& title, const std::string& body) {
  static std::mutex mu;
  std::lock_guard l(mu);
  if (!notify_is_initted() && !notify_init("Quambrixel")) return err("Benachrichtigungen nicht verfügbar");
  const std::string t = notification_escape(title), b = notification_escape(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  if (!n) return err("Benachrichtigung nicht erstellt");
  GError* e = nullptr;
  const bool shown = notify_notification_show(n, &e);
  std::string msg;
  if (!shown) msg = e && e->message ? e->message : "Benachrichtigung nicht gezeigt";
  if (e) g_error_free(e);
  g_object_unref(G_OBJECT(n));
  if (!shown) return err(msg);
  return ok_status();
}

}  // namespace qb
