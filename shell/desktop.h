// Handing folders and links to the desktop's own handler (xdg-open).
#pragma once
#include <filesystem>
#include <string>

#include "common/result.h"

namespace qb::shell {

// A link the desktop may open: https, a host, no user name or password, no spaces or control
// characters. Anything else is refused with a German text.
Status check_link(const std::string& url);

// Starts `xdg-open target` without waiting for it; only the start itself can fail, with
// "{target}: {system error}". Callers pass only the program's own folders or checked links.
Status open_in_desktop(const std::string& target);

// The folder that open_data_dir shows: the data folder's parent (which holds the data and the
// strategies folder), or the data folder itself when it has none.
std::filesystem::path shown_data_folder(const std::filesystem::path& data_dir);

}  // namespace qb::shell
