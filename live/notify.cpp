#include "live/notify.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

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
  // Asked each time: the server behind the bus name may have been replaced since.
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  const std::string b = markup ? notification_escape(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), b.c_str(), nullptr);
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
