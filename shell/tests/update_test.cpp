// Release signatures, version order, the download against a fake feed on 127.0.0.1, and the
// link check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "shell/desktop.h"
#include "shell/tests/fake_feed.h"
#include "shell/tests/test_signer.h"
#include "shell/update.h"

namespace {

using qbtest::slurp;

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

namespace fs = std::filesystem;

// Peak resident memory of this process since the last reset_peak(), in bytes.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
size_t peak_rss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
size_t current_rss() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb_update_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ / "quambrixel";
    std::ofstream(exe_) << "old program";
    cfg_.pubkey = key_.public_key();
    cfg_.max_package_bytes = size_t{32} << 20;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  qb::Status install(const std::string& path, const std::string& sig) {
    return qb::shell::install_update(cfg_, {"9.9.9", feed_.base() + path, sig}, exe_);
  }

  fs::path dir_, exe_;
  qbtest::FakeFeed feed_;
  qbtest::TestSigner key_;
  qb::shell::UpdateConfig cfg_;
};

TEST_F(UpdateDownload, AnAnnouncedLengthAboveTheCapIsRefusedBeforeTheBody) {
  // Headers only: a client that waited for the body would wait for the ten-minute time-out.
  feed_.set_writer("/big", [&](int fd) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\nConnection: close\r\n\r\n";
    qbtest::FakeFeed::send_all(fd, head.data(), head.size());
    qbtest::FakeFeed::wait_client_gone(fd, 60000);
  });
  auto r = install("/big", key_.sign("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download des Updates fehlgeschlagen: Antwort größer als erlaubt");
  EXPECT_EQ(slurp(exe_), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
}

TEST_F(UpdateDownload, AnEndlessChunkedBodyStopsPastTheCapWithoutBeingHeld) {
  std::atomic<size_t> sent{0};
  feed_.set_writer("/endless", [&](int fd) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!qbtest::FakeFeed::send_all(fd, head.data(), head.size())) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
    // Bounded: ten times the cap if the client never stopped.
    while (sent < (size_t{320} << 20) && qbtest::FakeFeed::send_all(fd, chunk.data(), chunk.size())) sent += 0x10000;
  });
  reset_peak();
  const size_t base = current_rss();
  auto r = install("/endless", key_.sign("x"));
  const size_t grew = peak_rss() - base;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download des Updates fehlgeschlagen: Antwort größer als erlaubt");
  EXPECT_LT(sent.load(), size_t{160} << 20) << "stopped near the cap";
  EXPECT_LT(grew, size_t{12} << 20) << "the body went to the file, not into memory";
  EXPECT_EQ(slurp(exe_), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
}

TEST_F(UpdateDownload, AGoodReleaseIsStreamedVerifiedFromTheFileAndInstalled) {
  cfg_.max_package_bytes = size_t{64} << 20;
  std::string release = "#!/bin/sh\necho neu\n";
  release.resize(size_t{40} << 20, '#');
  feed_.set("/release", release);
  const std::string sig = key_.sign(release);
  reset_peak();
  const size_t base = current_rss();
  auto r = install("/release", sig);
  const size_t grew = peak_rss() - base;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(grew, size_t{12} << 20) << "a 40 MB release never held in memory";
  EXPECT_TRUE(slurp(exe_) == release);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});

  // The plain signature form, checked on the file too; a release one byte over the cap is refused.
  const std::string small = "#!/bin/sh\necho klein\n";
  feed_.set("/small", small);
  ASSERT_TRUE(install("/small", key_.sign(small, false)).ok());
  EXPECT_EQ(slurp(exe_), small);
  cfg_.max_package_bytes = small.size() - 1;
  EXPECT_EQ(install("/small", key_.sign(small, false)).error(), "Download des Updates fehlgeschlagen: Antwort größer als erlaubt");
  cfg_.max_package_bytes = small.size();
  EXPECT_TRUE(install("/small", key_.sign(small)).ok());

  // A release whose bytes do not match: the file written meanwhile is gone again.
  cfg_.max_package_bytes = size_t{1} << 20;
  feed_.set("/small", small + "x");
  EXPECT_EQ(install("/small", key_.sign(small, false)).error(),
            "Signatur des Updates ungültig: die Datei passt nicht zur Signatur");
  EXPECT_EQ(slurp(exe_), small);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
}

TEST_F(UpdateDownload, FeedAndDownloadGoOnlyToHttpsOrThisMachineAsCurlReadsThem) {
  const std::string refused_feed =
      "Update-Feed nicht erreichbar: nur https-Adressen oder http-Adressen auf diesem Rechner (127.0.0.1, [::1] oder "
      "localhost) sind erlaubt";
  feed_.set("/latest.json", R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  const std::string port = feed_.base().substr(feed_.base().rfind(':') + 1);
  qb::shell::UpdateConfig c = cfg_;
  c.current = *qb::shell::parse_semver("0.1.0");
  for (const std::string& feed : {"http://127.0.0.1:1@localhost:" + port + "/latest.json",
                                 "http://0127.0.0.1:" + port + "/latest.json", "http://user@127.0.0.1:" + port + "/latest.json"}) {
    c.feed = feed;
    auto r = qb::shell::check_update(c);
    ASSERT_FALSE(r.ok()) << feed;
    EXPECT_EQ(r.error(), refused_feed) << feed;
  }
  c.feed = "HTTP://LOCALHOST:" + port + "/latest.json";
  auto found = qb::shell::check_update(c);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "9.9.9");

  const std::string small = "neu";
  feed_.set("/small", small);
  auto r = qb::shell::install_update(cfg_, {"9.9.9", "http://127.0.0.1:1@localhost:" + port + "/small", key_.sign(small)}, exe_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download des Updates fehlgeschlagen: nur https-Adressen oder http-Adressen auf diesem Rechner "
                       "(127.0.0.1, [::1] oder localhost) sind erlaubt");
  EXPECT_EQ(slurp(exe_), "old program");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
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

TEST(DesktopLinks, ControlFormatAndSeparatorCharactersAnywhereAreRefused) {
  const std::string refused = "Der Link enthält Leer- oder Steuerzeichen und wird nicht geöffnet.";
  // Each hidden character in the host, the path and the fragment of an otherwise good link.
  const char* hidden[] = {
      "\x01",          "\x7f",          "\xc2\x85",      // U+0085 next line (Cc)
      "\xc2\x9b",                                        // U+009B control sequence introducer (Cc)
      "\xe2\x80\xae",                                    // U+202E right-to-left override (Cf)
      "\xe2\x80\xa8",                                    // U+2028 line separator (Zl)
      "\xe2\x80\xa9",                                    // U+2029 paragraph separator (Zp)
      "\xc2\xa0",                                        // U+00A0 no-break space (Zs)
      "\xe2\x80\x8b",                                    // U+200B zero width space (Cf)
      "\xc2\xad",                                        // U+00AD soft hyphen (Cf)
      "\xe2\x81\xa6",                                    // U+2066 left-to-right isolate (Cf)
      "\xe3\x80\x80",                                    // U+3000 ideographic space (Zs)
      "\xef\xbb\xbf",                                    // U+FEFF zero width no-break space (Cf)
      "\xf3\xa0\x81\x81",                                // U+E0041 tag latin capital a (Cf)
      "\xf0\x93\x90\xb9",                                // U+13439 hieroglyph insert at middle (Cf)
      "\xff",          "\xc2",          "\xed\xa0\x80",  // not UTF-8
  };
  for (const char* h : hidden)
    for (const std::string& url : {"https://exa" + std::string(h) + "mple.com/", "https://example.com/a" + std::string(h) + "b",
                                   "https://example.com/#" + std::string(h)}) {
      auto r = qb::shell::check_link(url);
      ASSERT_FALSE(r.ok()) << url;
      EXPECT_EQ(r.error(), refused) << url;
    }
  for (const char* good : {"https://example.com/stra\xc3\x9f" "e?q=\xc3\xa4", "https://xn--mnchen-3ya.de/",
                           "https://m\xc3\xbcnchen.de/\xe6\x97\xa5\xe6\x9c\xac", "https://example.com/\xf0\x9f\x93\x88",
                           "https://example.com/%E2%80%AE"})
    EXPECT_TRUE(qb::shell::check_link(good).ok()) << good;
}

TEST(DesktopLinks, ShownDataFolder) {
  EXPECT_EQ(qb::shell::shown_data_folder("/home/u/.local/share/app/data"), "/home/u/.local/share/app");
  EXPECT_EQ(qb::shell::shown_data_folder("/home/u/app/data/"), "/home/u/app");
  EXPECT_EQ(qb::shell::shown_data_folder("/data"), "/");
  EXPECT_EQ(qb::shell::shown_data_folder("/"), "/");
}

}  // namespace
