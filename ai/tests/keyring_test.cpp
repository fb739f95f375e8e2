/*
 * Drives stored credentials through handles from credential_entry, either against a live keyring
 * or with no reachable bus. QB_KEYRING_SESSION decides which: with it set the store and thread
 * tests run and the failure test skips, without it the reverse. Failures come back as values with
 * a kind and a description, so the tests inspect results instead of catching exceptions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "ai/keyring.h"

namespace qb {
namespace {

// The positive cases need the private bus with an unlocked keyring that with_keyring.sh starts;
// outside it only the no-service case runs.
bool in_keyring_session() { return std::getenv("QB_KEYRING_SESSION") != nullptr; }

TEST(Keyring, StoreReadReplaceDelete) {
  if (!in_keyring_session()) GTEST_SKIP() << "keine Schlüsselbund-Sitzung";
  auto e = credential_entry("test-konto");
  ASSERT_TRUE(e.ok) << e.error.description;
  auto none = e.value.get_password();
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error.kind, CredentialError::Kind::NoEntry);
  ASSERT_TRUE(e.value.set_password("sk-1").ok);
  ASSERT_TRUE(e.value.set_password("sk-2").ok);
  auto later = credential_entry("test-konto");  // a handle opened later sees the value
  auto got = later.value.get_password();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, "sk-2");
  EXPECT_FALSE(credential_entry("anderes-konto").value.get_password().ok);
  ASSERT_TRUE(later.value.delete_password().ok);
  // The delete went through the later handle, yet the older one must report NoEntry too: handles
  // share the stored entry and keep no copy of their own.
  auto again = e.value.delete_password();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error.kind, CredentialError::Kind::NoEntry);
}

TEST(Keyring, ConcurrentFirstUse) {
  if (!in_keyring_session()) GTEST_SKIP() << "keine Schlüsselbund-Sitzung";
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Each thread adds 1 for a success and 0 for a failure, so the total reaches 4 only if no thread
  // lost the race to set up the store.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { ok += credential_entry(API_KEY_ACCOUNT).ok; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(Keyring, NoSecretServiceIsAGermanErrorNotAFile) {
  if (in_keyring_session()) GTEST_SKIP();
  // The changed environment lasts for the rest of the process, which the keyring tests above don't
  // notice because they skip in this mode.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qb-bus", 1);
  unsetenv("DISPLAY");
  auto e = credential_entry(API_KEY_ACCOUNT);
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.error.kind, CredentialError::Kind::Store);
  EXPECT_EQ(e.error.description,
            "kein Secret Service erreichbar: GNOME Keyring (Paket gnome-keyring) oder KWallet installieren und starten, "
            "dann erneut versuchen");
}

}  // namespace
}  // namespace qb
