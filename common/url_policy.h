// The one rule for addresses that carry secrets or code: https anywhere, plain http only to this
// machine. Decided on the scheme and host that libcurl itself reads from the address, so that the
// host checked is the host connected to (curl reads 0127.0.0.1 as 87.0.0.1, 2130706433 as
// 127.0.0.1, and user@host as host).
#pragma once
#include <string_view>

namespace qb {

// The hosts that count as this machine, as curl spells them after parsing.
inline constexpr const char* LOCAL_HOSTS_TEXT = "127.0.0.1, [::1] oder localhost";

// True for https://…, and for http:// to 127.0.0.1, [::1] or localhost without user or password.
bool https_or_local_http(std::string_view url);

}  // namespace qb
