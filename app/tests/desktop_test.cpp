// The real program opening folders and links through a fake xdg-open, and updating itself
// from a fake feed on 127.0.0.1 signed with a key pair made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/tests/program.h"
#include "app/tests/ws_client.h"
#include "shell/tests/fake_feed.h"
#include "shell/tests/test_signer.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Runs the built binary as a separate process with a chosen environment, takes its port and token
// from the start line, and sends it commands over a WebSocket. Running ties that process and its
// socket to the length of one test. DesktopTest makes a scratch folder with a shell script in
// place of xdg-open, whose record file shows what was opened. UpdateTest adds a private copy of
// the binary, a feed and a signing key. SetUp has the script and the copy in place before a test
// body builds its Running; the feed's answers are changed between calls while the program runs.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

struct Running {
  Program prog;
  uint16_t port = 0;
  std::string token;
  std::unique_ptr<WsClient> ws;

  // The start line must match as a whole: a decimal port, then exactly 64 lowercase hex digits as
  // token. On a mismatch the EXPECT prints the line, and stoi then throws on the empty group, so
  // the test ends here.
  Running(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& env, const std::string& bin = QB_BIN) {
    prog = Program::start(data, {}, env, bin);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(prog.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))"))) << prog.line;
    port = static_cast<uint16_t>(std::stoi(m[1]));
    token = m[2];
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws = WsClient::connect(port, "/ipc?token=" + token, host, "http://" + host);
  }
  // Runs on an early ASSERT return too, and before TearDown deletes the folder the process works
  // in, because r is local to the test body.
  ~Running() { prog.stop(); }

  // Uses ws unchecked, so each test asserts r.ws right after building Running.
  Json call(int id, const std::string& cmd, const Json& args) {
    return ws->call({{"id", id}, {"cmd", cmd}, {"args", args}});
  }
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("qb_desktop_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    record_ = root_ / "opened.txt";
    // Records each call's arguments, one line per call, in one write so that handlers running at once never
    // interleave their lines.
    spit(root_ / "bin" / "xdg-open",
         "#!/bin/sh\nline=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$line\" >> '" + record_.string() + "'\n");
    // A file written through ofstream is not executable, and a PATH search would not run it.
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The fake's folder comes first, so the search finds it before an installed xdg-open.
  std::string path_with_fake() const { return (root_ / "bin").string() + ":/usr/bin:/bin"; }

  // Waits for the fake's record to hold n lines.
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    // At most 200 rounds of 20 ms, about 4 seconds. After that the lines found so far are
    // returned, so callers must check the count themselves.
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::istringstream in(slurp(record_));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      usleep(20000);
    }
    return lines;
  }

  fs::path root_, record_;
};

TEST_F(DesktopTest, FoldersAndLinksGoToTheDesktopHandler) {
  Running r(root_ / "home" / "data", {{"PATH", path_with_fake()}});
  ASSERT_TRUE(r.ws);
  EXPECT_EQ(r.call(1, "open_data_dir", Json::object()), (Json{{"id", 1}, {"ok", nullptr}}));
  // The handler runs detached: wait for it, so that the two records come in the order of the calls.
  ASSERT_EQ(opened(1).size(), 1u);
  EXPECT_EQ(r.call(2, "open_url", {{"url", "https://www.tradingview.com/?a=1&b=2"}}), (Json{{"id", 2}, {"ok", nullptr}}));

  // Refused before anything starts.
  const char* refused[] = {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)", "https://u:pw@example.com/",
                           "-e https://example.com", "https://", "mailto:a@example.com",
                           "https://example.com/\u202Efdp.exe", "https://example.com/\u0085x", "https://example.com/\u009B6n",
                           "https://exam\u200Bple.com/", "https://example.com/\u2028", "https://example.com/a\u00A0b"};
  int id = 10;
  for (const char* u : refused) {
    Json rep = r.call(id, "open_url", {{"url", u}});
    EXPECT_TRUE(rep.contains("err")) << u << " " << rep.dump();
    // The refusal must not repeat the password from the link.
    EXPECT_EQ(rep.dump().find("pw@"), std::string::npos);
    ++id;
  }
  EXPECT_EQ(r.call(id, "open_url", {{"url", "file:///etc/passwd"}})["err"], "Nur https-Links werden geöffnet.");
  EXPECT_EQ(r.call(id + 1, "open_url", {{"url", "https://u:pw@example.com/"}})["err"],
            "Links mit Zugangsdaten werden nicht geöffnet.");

  auto lines = opened(2);
  ASSERT_EQ(lines.size(), 2u);
  // The data folder is home/data, and its parent is what gets opened. The script puts one | after
  // each argument, so a single | at the end shows that exactly one was passed.
  EXPECT_EQ(lines[0], (root_ / "home").string() + "|");
  EXPECT_EQ(lines[1], "https://www.tradingview.com/?a=1&b=2|");
  // Gives a wrongly started handler 200 ms to write its line; opened(0) then reads the record once
  // without waiting.
  usleep(200000);
  EXPECT_EQ(opened(0).size(), 2u);  // nothing else was started
}

TEST_F(DesktopTest, NoHandlerIsAGermanError) {
  fs::create_directories(root_ / "empty");
  // PATH holds just an empty folder, so no xdg-open can be found. The error names the target, not
  // the missing handler.
  Running r(root_ / "home" / "data", {{"PATH", (root_ / "empty").string()}});
  ASSERT_TRUE(r.ws);
  EXPECT_EQ(r.call(1, "open_url", {{"url", "https://example.com/"}})["err"],
            "https://example.com/: Datei oder Verzeichnis nicht gefunden");
  EXPECT_EQ(r.call(2, "open_data_dir", Json::object())["err"],
            (root_ / "home").string() + ": Datei oder Verzeichnis nicht gefunden");
}

class UpdateTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    fs::create_directories(root_ / "prog");
    exe_ = root_ / "prog" / "quambrixel";
    // An update overwrites the file it runs from, so the tests work on a copy and leave QB_BIN
    // alone.
    fs::copy_file(QB_BIN, exe_);
    before_ = slurp(exe_);
  }

  // One app_update call: the channel's messages and the answer.
  std::pair<std::vector<Json>, Json> update(Running& r, int id, bool install) {
    // The channel number follows from the id, so call 3 listens on channel 43.
    r.ws->send({{"id", id}, {"cmd", "app_update"}, {"args", {{"install", install}, {"on", {{"__channel", 40 + id}}}}}});
    std::vector<Json> msgs;
    for (;;) {
      auto f = r.ws->read(std::chrono::seconds(30));
      // Without a frame the answer stays null, which equals none of the expected replies.
      if (!f) return {msgs, Json()};
      Json j = f->json();
      if (j.contains("ch")) msgs.push_back(j["msg"]);
      else return {msgs, j};
    }
  }

  void feed_for(const std::string& version, const std::string& sig) {
    // Sets the manifest alone. The served bytes are set apart from it, so a test can make
    // signature and file disagree.
    feed_.set("/download/latest.json",
              Json{{"version", version},
                   {"notes", "Test"},
                   {"platforms", {{"linux-x86_64", {{"url", feed_.base() + "/download/quambrixel"}, {"signature", sig}}}}}}
                  .dump());
  }

  // Bare file names, so a temporary file left beside the program shows up as a second entry.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / "prog")) names.push_back(e.path().filename().string());
    return names;
  }

  FakeFeed feed_;
  TestSigner key_;
  fs::path exe_;
  std::string before_;
};

TEST_F(UpdateTest, FailuresLeaveTheProgramUntouched) {
  Running r(root_ / "home" / "data",
            {{"QB_UPDATE_FEED", feed_.base() + "/download/latest.json"}, {"QB_UPDATE_PUBKEY", key_.public_key()}},
            exe_.string());
  ASSERT_TRUE(r.ws);
  const std::string release = "#!/bin/sh\necho neu\n" + std::string(100000, '#');

  // The running version: no update, nothing on the channel.
  feed_for("0.1.4", key_.sign(release));
  // No release bytes are served yet, so a download tried here would have nothing to fetch.
  auto [m1, a1] = update(r, 1, true);
  EXPECT_TRUE(m1.empty());
  EXPECT_EQ(a1, (Json{{"id", 1}, {"ok", nullptr}}));

  feed_.set("/download/latest.json", "<html>Wartung</html>");
  auto [m2, a2] = update(r, 2, true);
  EXPECT_TRUE(m2.empty());
  EXPECT_EQ(a2["err"], "Update-Feed ist kein gültiges JSON-Objekt");

  // Signed by the key, but the bytes served are others.
  feed_for("9.9.9", key_.sign(release));
  feed_.set("/download/quambrixel", release + "x");
  auto [m3, a3] = update(r, 3, true);
  // The version is announced before the download is checked, so it arrives although the install
  // fails.
  EXPECT_EQ(m3, std::vector<Json>{"9.9.9"});
  EXPECT_EQ(a3["err"], "Signatur des Updates ungültig: die Datei passt nicht zur Signatur");

  // Signed by a stranger.
  TestSigner stranger;
  feed_for("9.9.9", stranger.sign(release));
  feed_.set("/download/quambrixel", release);
  auto [m4, a4] = update(r, 4, true);
  EXPECT_EQ(a4["err"], "Signatur des Updates ungültig: mit einem anderen Schlüssel signiert");

  // The download ends early.
  feed_for("9.9.9", key_.sign(release));
  // Only 5000 of the release's 100019 bytes are sent.
  feed_.set("/download/quambrixel", release, 5000);
  auto [m5, a5] = update(r, 5, true);
  EXPECT_EQ(a5["err"], "Download des Updates fehlgeschlagen: Antwort unvollständig");

  // Announce only.
  feed_.set("/download/quambrixel", release);
  auto [m6, a6] = update(r, 6, false);
  EXPECT_EQ(m6, std::vector<Json>{"9.9.9"});
  EXPECT_EQ(a6, (Json{{"id", 6}, {"ok", nullptr}}));

  // Checked once after all six calls, so a change made by an earlier one would still show.
  EXPECT_EQ(slurp(exe_), before_);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
}

TEST_F(UpdateTest, AVerifiedReleaseReplacesTheProgram) {
  Running r(root_ / "home" / "data",
            {{"QB_UPDATE_FEED", feed_.base() + "/download/latest.json"}, {"QB_UPDATE_PUBKEY", key_.public_key()}},
            exe_.string());
  ASSERT_TRUE(r.ws);
  const std::string release = "#!/bin/sh\necho neu\n" + std::string(300000, '#');
  feed_for("v0.2.0", key_.sign(release));
  feed_.set("/download/quambrixel", release);
  auto [m, a] = update(r, 1, true);
  // The feed says v0.2.0; the leading v is dropped before the version is announced.
  EXPECT_EQ(m, std::vector<Json>{"0.2.0"});
  EXPECT_EQ(a, (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(slurp(exe_), release);
  struct stat st{};
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  // Without the owner's execute bit the new file could not be started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"quambrixel"});
  // The old program keeps running on its open file.
  EXPECT_EQ(r.call(2, "criteria", Json::object()).contains("ok"), true);
}

}  // namespace
