// Desktop notifications through libnotify on the session bus.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace qb {

// &, <, >, ' and " as entities, for a body that the server reads as markup.
std::string notification_escape(std::string_view text);

// Shows one notification; the failure text when no notification service answers. The summary is
// plain text by the protocol; the body is escaped only for a server that announces body-markup,
// so that a watch or market name never turns into tags and never shows entities.
Status show_notification(const std::string& title, const std::string& body);

}  // namespace qb
