#include "ai/keyring.h"

#include <libsecret/secret.h>

#include <mutex>

namespace qb {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.quambrixel.app",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

CredentialError store_error(GError* e, const char* what) {
  CredentialError out{CredentialError::Kind::Store, what};
  if (e) g_error_free(e);
  return out;
}

// The Secret Service is looked up until it has been reached once; a failure is not kept, so a
// keyring started later is found without a restart.
bool service_reachable() {
  static std::mutex mu;
  static bool reached = false;
  std::lock_guard lock(mu);
  if (reached) return true;
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  if (!svc) {
    if (e) g_error_free(e);
    return false;
  }
  // A session bus alone gives a proxy without anyone behind it: only an opened session (which
  // starts an installed keyring on demand) shows that the service answers.
  const bool answers = secret_service_ensure_session_sync(svc, nullptr, &e);
  if (e) g_error_free(e);
  g_object_unref(svc);
  if (!answers) return false;
  reached = true;
  return true;
}

const char* UNREACHABLE =
    "kein Secret Service erreichbar: GNOME Keyring (Paket gnome-keyring) oder KWallet installieren und starten, "
    "dann erneut versuchen";

}  // namespace

CredentialResult<CredentialEntry> credential_entry(std::string_view account) {
  CredentialResult<CredentialEntry> r{false, CredentialEntry(std::string(account)), {}};
  if (!service_reachable()) {
    r.error = CredentialError{CredentialError::Kind::Store, UNREACHABLE};
    return r;
  }
  r.ok = true;
  return r;
}

CredentialResult<std::string> CredentialEntry::get_password() const {
  CredentialResult<std::string> r;
  GError* e = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &e, "service", CREDENTIAL_SERVICE, "account",
                                          account_.c_str(), nullptr);
  if (e) {
    r.error = store_error(e, "Eintrag konnte nicht gelesen werden");
    return r;
  }
  if (!pw) {
    r.error = CredentialError{CredentialError::Kind::NoEntry, "kein Eintrag gespeichert"};
    return r;
  }
  r.ok = true;
  r.value = pw;
  secret_password_free(pw);
  return r;
}

CredentialResult<Unit> CredentialEntry::set_password(std::string_view secret) const {
  CredentialResult<Unit> r;
  GError* e = nullptr;
  std::string value(secret);
  std::string label = std::string(CREDENTIAL_SERVICE) + " (" + account_ + ")";
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &e, "service", CREDENTIAL_SERVICE, "account", account_.c_str(), nullptr);
  if (!ok || e) {
    r.error = store_error(e, "Eintrag konnte nicht gespeichert werden (Schlüsselbund gesperrt?)");
    return r;
  }
  r.ok = true;
  return r;
}

CredentialResult<Unit> CredentialEntry::delete_password() const {
  CredentialResult<Unit> r;
  GError* e = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &e, "service", CREDENTIAL_SERVICE, "account",
                                                account_.c_str(), nullptr);
  if (e) {
    r.error = store_error(e, "Eintrag konnte nicht gelöscht werden");
    return r;
  }
  if (!removed) {
    r.error = CredentialError{CredentialError::Kind::NoEntry, "kein Eintrag gespeichert"};
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace qb
