// Desktop notifications through libnotify on the session bus.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace qb {

// &, <, >, ' and " as entities: many notification daemons read the body (and some the title) as
// markup, so a market or watch name must never turn into tags.
std::string notification_escape(std::string_view text);

// Shows one notification; the failure text when no notification service answers.
Status show_notification(const std::string& title, const std::string& body);

}  // namespace qb
