// Start-up: where the folders go, failures, and the restored chat.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/chat.h"

namespace {

namespace fs = std::filesystem;

// Runs the start-up code inside the test process and checks which folders it picks, how it words a
// failure and which chat it brings back. The folders depend on environment variables, so the
// fixture records three of them before each test and puts them back afterwards. The chat test
// starts the app several times on one database and edits the rows with plain SQLite in between.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart; a folder left by an earlier
    // process with the same id is removed first.
    root_ = fs::temp_directory_path() / ("qb_setup_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* v : {"QUAMBRI_DATA", "XDG_DATA_HOME", "HOME"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  void TearDown() override {
    // An empty optional means the variable was not set before, so it is removed again and not set
    // to an empty string.
    for (auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SetupTest, DataFolderResolution) {
  setenv("QUAMBRI_DATA", "rel/data", 1);
  EXPECT_EQ(*qb::resolve_data_dir("com.quambrixel.app"), fs::path("rel/data"));
  EXPECT_EQ(qb::strategies_dir_for("rel/data"), fs::path("rel/strategies"));
  // A bare relative name has no parent folder, so the strategies folder ends up relative to the
  // working directory as well.
  EXPECT_EQ(qb::strategies_dir_for("data"), fs::path("strategies"));
  unsetenv("QUAMBRI_DATA");
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(*qb::resolve_data_dir("com.quambrixel.app"), fs::path("/xdg/com.quambrixel.app/data"));
  // XDG_DATA_HOME wins over HOME, so it has to go before the HOME fallback can show.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*qb::resolve_data_dir("com.quambrixel.app"),
            fs::path("/home/u/.local/share/com.quambrixel.app/data"));
}

TEST_F(SetupTest, FolderThatCannotBeCreatedFailsStartup) {
  // A regular file stands where a parent folder is needed, so creating `file/data` fails for every
  // user, even for root.
  std::ofstream(root_ / "file") << "x";
  setenv("QUAMBRI_DATA", (root_ / "file" / "data").c_str(), 1);
  auto app = qb::setup_app("com.quambrixel.app");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().rfind("Start fehlgeschlagen: " + (root_ / "file" / "data").string() + ": ", 0), 0u)
      << app.error();
}

TEST_F(SetupTest, DatabaseThatCannotOpenFailsWithSqliteText) {
  fs::create_directories(root_ / "data");
  // 4096 bytes of 'z' carry no SQLite header. SQLite reads the file lazily, so the error may come
  // from the first statement and not from the open call.
  std::ofstream(root_ / "data" / "app.sqlite") << std::string(4096, 'z');
  setenv("QUAMBRI_DATA", (root_ / "data").c_str(), 1);
  auto app = qb::setup_app("com.quambrixel.app");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().rfind("Start fehlgeschlagen: SQLite: ", 0), 0u) << app.error();
}

// ASSERT_EQ returns from this helper alone, so a failed statement is recorded but the calling test
// goes on.
void exec(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(h);
}

TEST_F(SetupTest, NewestChatIsRestored) {
  setenv("QUAMBRI_DATA", (root_ / "data").c_str(), 1);
  {
    // The block destroys the app before the rows are written from outside; the next start then
    // reads them afresh.
    auto app = qb::setup_app("com.quambrixel.app");
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_FALSE((*app)->chat->slot.lock()->id.has_value());
  }
  exec(root_ / "data" / "app.sqlite",
       R"(INSERT INTO chats VALUES (1, 's', 5, '[{"role":"user"}]');
          INSERT INTO chats VALUES (2, 's', 9, '[{"role":"user"},{"role":"assistant"}]  ');
          INSERT INTO chats VALUES (3, 's', 9, '[1, 2, 3]');)");
  {
    auto app = qb::setup_app("com.quambrixel.app");
    ASSERT_TRUE(app.ok());
    auto chat = (*app)->chat->slot.lock();
    EXPECT_EQ(chat->id, std::optional<int64_t>(3));  // same time: the higher id
    EXPECT_EQ(chat->messages.size(), 3u);
  }
  // Valid JSON that is not an array still restores the chat with its id, but with no messages.
  exec(root_ / "data" / "app.sqlite", R"(UPDATE chats SET messages = '{"no":"array"}' WHERE id = 3)");
  auto app = qb::setup_app("com.quambrixel.app");
  ASSERT_TRUE(app.ok());
  auto chat = (*app)->chat->slot.lock();
  EXPECT_EQ(chat->id, std::optional<int64_t>(3));
  EXPECT_TRUE(chat->messages.empty());
}

TEST(AppHelpers, JoinAtAndTruncate) {
  EXPECT_EQ(qb::join_at("BTC", std::string("1h")), "BTC@1h");
  EXPECT_EQ(qb::join_at("BTC", std::nullopt), "BTC");
  std::string t = "a\nb\nc";
  // The limit of 4 keeps 'a', newline, 'b' and newline; a limit beyond the length changes nothing.
  qb::truncate_text(t, 4);
  EXPECT_EQ(t, "a\nb\n");
  qb::truncate_text(t, 40);
  EXPECT_EQ(t, "a\nb\n");
  EXPECT_GE(qb::cpu_count(), 1u);
}

}  // namespace
