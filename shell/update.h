// The in-app update: the feed read over HTTPS, the release's minisign signature (Ed25519)
// checked against the configured public key before anything is written, the new program
// written beside the running one and renamed over it.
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

// Downloads and verifies the release, then replaces `exe` with it. Nothing is written unless
// the signature holds; a failure leaves `exe` as it was.
Status install_update(const UpdateConfig& cfg, const Release& rel, const std::filesystem::path& exe);

// Whether a is a later version than b.
bool version_newer(const SemVer& a, const SemVer& b);

}  // namespace qb::shell
