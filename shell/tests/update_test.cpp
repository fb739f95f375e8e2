// Release signatures, version order and the link check.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "shell/desktop.h"
#include "shell/tests/test_signer.h"
#include "shell/update.h"

namespace {

using qb::shell::verify_signature;

TEST(UpdateSignature, BothFormsVerify) {
  qbtest::TestSigner k;
  const std::string data = "new program\x00\x01" + std::string(1000, 'x');
  EXPECT_TRUE(verify_signature(data, k.sign(data, true), k.public_key()).ok());
  EXPECT_TRUE(verify_signature(data, k.sign(data, false), k.public_key()).ok());
}

TEST(UpdateSignature, RefusedCases) {
  qbtest::TestSigner k, other;
  const std::string data = "release bytes";
  const std::string wrong_id = "12345678";
  // What the file arrives as, which signature comes with it, and the key the program trusts.
  struct Case {
    const char* what;
    std::string data, sig, key;
  } cases[] = {
      {"changed data", data + "!", k.sign(data), k.public_key()},
      {"cut short", data.substr(0, 5), k.sign(data), k.public_key()},
      {"other key, same id", data, other.sign(data, true, "c", &k.key_id), k.public_key()},
      {"other key id", data, k.sign(data, true, "c", &wrong_id), k.public_key()},
      {"not base64", data, "%%%", k.public_key()},
      {"empty signature", data, "", k.public_key()},
      {"signature of one line", data, qb::base64_encode("untrusted comment: x\n"), k.public_key()},
      {"broken key", data, k.sign(data), "AAAA"},
  };
  for (auto& c : cases) {
    auto r = verify_signature(c.data, c.sig, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
  }
  EXPECT_EQ(verify_signature(data + "!", k.sign(data), k.public_key()).error(),
            "Signatur des Updates ungültig: die Datei passt nicht zur Signatur");
  EXPECT_EQ(verify_signature(data, k.sign(data, true, "c", &wrong_id), k.public_key()).error(),
            "Signatur des Updates ungültig: mit einem anderen Schlüssel signiert");
}

TEST(UpdateSignature, ChangedTrustedCommentIsForged) {
  qbtest::TestSigner k;
  const std::string data = "abc";
  auto file = *qb::base64_decode(k.sign(data, true, "timestamp:1"));
  const auto at = file.find("timestamp:1");
  file.replace(at, 11, "timestamp:2");
  EXPECT_EQ(verify_signature(data, qb::base64_encode(file), k.public_key()).error(),
            "Signatur des Updates ungültig: der signierte Kommentar wurde verändert");
}

TEST(UpdateVersion, Order) {
  auto v = [](const char* s) { return *qb::shell::parse_semver(s); };
  struct {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.1.5", "0.1.4", true},   {"0.2.0", "0.1.9", true},  {"1.0.0", "0.99.99", true},
      {"0.1.4", "0.1.4", false},  {"0.1.3", "0.1.4", false}, {"0.1.4", "0.1.4-rc.1", true},
      {"0.1.4-rc.1", "0.1.4", false}, {"0.1.4-rc.10", "0.1.4-rc.9", true}, {"0.1.4-rc.1.1", "0.1.4-rc.1", true},
      {"0.1.4-beta", "0.1.4-alpha", true}, {"0.1.4-1", "0.1.4-alpha", false}, {"0.1.10", "0.1.9", true},
  };
  for (auto& c : cases) EXPECT_EQ(qb::shell::version_newer(v(c.a), v(c.b)), c.newer) << c.a << " vs " << c.b;
}

TEST(DesktopLinks, OnlyHttpsWithoutCredentials) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/a/b?c=d#e", true},
      {"HTTPS://Example.com:8443/", true},
      {"https://[::1]/x", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user:secret@example.com/", false},
      {"https://user@example.com/", false},
      {"https://example.com@evil.test/", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"--help", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(qb::shell::check_link(c.url).ok(), c.ok) << c.url;
  auto cred = qb::shell::check_link("https://user:secret@example.com/");
  EXPECT_EQ(cred.error().find("secret"), std::string::npos);
  EXPECT_EQ(qb::shell::check_link("http://example.com").error(), "Nur https-Links werden geöffnet.");
}

TEST(DesktopLinks, ShownDataFolder) {
  EXPECT_EQ(qb::shell::shown_data_folder("/home/u/.local/share/app/data"), "/home/u/.local/share/app");
  EXPECT_EQ(qb::shell::shown_data_folder("/home/u/app/data/"), "/home/u/app");
  EXPECT_EQ(qb::shell::shown_data_folder("/data"), "/");
  EXPECT_EQ(qb::shell::shown_data_folder("/"), "/");
}

}  // namespace
