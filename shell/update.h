// The in-app update: the feed read over HTTPS, the release streamed into a file beside the
// running program, its minisign signature (Ed25519) checked against the configured public key
// on that file, and the file renamed over the program only when it holds.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/context.h"

namespace qb::shell {

struct UpdateConfig {
  std::string feed;    // address of the JSON manifest
  std::string pubkey;  // Base64 of a minisign public-key file
  SemVer current;
  long timeout_ms = 10000;
  size_t max_package_bytes = size_t{1} << 30;  // a larger release is refused
};

// The shipped updater settings of the context. QB_UPDATE_FEED and QB_UPDATE_PUBKEY replace the
// feed and key (tests point them at a local feed signed with their own key).
UpdateConfig update_config(const AppContext& ctx);

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

// The platform key of this build in the feed's `platforms` object.
extern const char* const UPDATE_PLATFORM;

// The release of the feed when it is newer than the running version, else nothing.
Result<std::optional<Release>> check_update(const UpdateConfig& cfg);

// Checks `data` against a minisign signature (both the plain and the pre-hashed form).
Status verify_signature(std::string_view data, const std::string& signature_b64, const std::string& pubkey_b64);

// The same check on the open file `fd` (`name` for messages), read in pieces for the
// pre-hashed form and mapped for the plain one.
Status verify_file_signature(int fd, const std::string& signature_b64, const std::string& pubkey_b64,
                             const std::string& name);

// Downloads the release into a temporary file beside `exe` (at most max_package_bytes),
// verifies it and renames it over `exe`. A failure removes the temporary file and leaves `exe`
// as it was.
Status install_update(const UpdateConfig& cfg, const Release& rel, const std::filesystem::path& exe);

// Whether a is a later version than b.
bool version_newer(const SemVer& a, const SemVer& b);

}  // namespace qb::shell
