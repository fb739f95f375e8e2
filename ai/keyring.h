// The program's entry in the desktop's Secret Service (libsecret): service "quambrixel", one
// account per secret. The API key lives only here, never in the database or a file.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace qb {

constexpr const char* CREDENTIAL_SERVICE = "quambrixel";
constexpr const char* API_KEY_ACCOUNT = "openrouter";

struct CredentialError {
  enum class Kind { NoEntry, Store };
  Kind kind = Kind::Store;
  std::string description;  // German, shown after "Schlüsselbund: "
};

template <class T>
struct CredentialResult {
  bool ok = false;
  T value{};
  CredentialError error;
};

class CredentialEntry {
 public:
  explicit CredentialEntry(std::string account) : account_(std::move(account)) {}
  const std::string& account() const { return account_; }
  CredentialResult<std::string> get_password() const;
  CredentialResult<Unit> set_password(std::string_view secret) const;
  CredentialResult<Unit> delete_password() const;

 private:
  std::string account_;
};

// Opens the entry; fails only when no Secret Service can be reached.
CredentialResult<CredentialEntry> credential_entry(std::string_view account);

}  // namespace qb
