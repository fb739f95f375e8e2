// Every writer under a full disk, a failing fsync or rename and short writes: what was stored
// before stays whole, no temporary file is left, and the user reads a German text. The build
// cache keeps its old entries and builds again afterwards; the update leaves the old program.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/app.h"
#include "app/dispatch.h"
#include "common/base64.h"
#include "common/os_error.h"
#include "common/tests/faulty_file_env.h"
#include "data/import_csv.h"
#include "data/kzb.h"
#include "prop/catalog.h"
#include "runner/build.h"
#include "runner/build_module.h"
#include "runner/host.h"
#include "sdk/sdk_text.h"
#include "shell/tests/fake_feed.h"
#include "shell/tests/test_signer.h"
#include "shell/update.h"
#include "runner/tests/toolchain_fixture.h"

namespace {

namespace fs = std::filesystem;
using qb::Json;
using qb::testing::FaultyFileEnv;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The call that fails under a fault: a writer may word each one apart.
enum class Fails { Nothing, Writing, Syncing, Renaming };

struct Fault {
  const char* name;
  std::function<void(FaultyFileEnv&)> set;
  int expect;  // errno the writer reports; 0: the write must succeed whole
  Fails fails;
};

// One writer: a stored state, the write under the fault, and the check that the stored state
// survived (or, after a success, was replaced whole).
struct Writer {
  const char* name;
  std::function<void(const fs::path&)> store;
  std::function<std::string(const fs::path&)> write;  // "" on success, else the error text
  std::function<std::string(const fs::path&, const Fault&)> text;  // the error text expected
  std::function<void(const fs::path&, bool written)> check;
};

std::unique_ptr<qb::App> make_app(const fs::path& dir) {
  auto db = qb::Db::open(dir / "app.sqlite");
  EXPECT_TRUE(db.ok());
  auto app = std::make_unique<qb::App>(std::move(*db));
  app->data_dir = dir / "data";
  app->strategies_dir = dir / "strategies";
  fs::create_directories(app->strategies_dir);
  return app;
}

std::string call(qb::App& app, const std::string& cmd, Json args, Json* value = nullptr) {
  static qb::Registry* reg = [] {
    auto* r = new qb::Registry;
    qb::register_commands(*r);
    return r;
  }();
  qb::Args a(cmd, std::move(args));
  auto r = reg->find(cmd)->body(app, a);
  if (!r) return r.error();
  if (value) *value = r->value;
  return "";
}

// Bars of 2023 and 2024 on the given day of March, every other minute.
std::string csv_rows(int day, int n) {
  std::string s = "Date,Open,High,Low,Close,Volume\n";
  for (int y : {2023, 2024})
    for (int i = 0; i < n; ++i) {
      int m = 2 * i;
      s += std::to_string(y) + "-03-0" + std::to_string(day) + " " + (m / 60 < 10 ? "0" : "") +
           std::to_string(m / 60) + ":" + (m % 60 < 10 ? "0" : "") + std::to_string(m % 60) + "," +
           std::to_string(100 + i) + ",200,50," + std::to_string(100 + i) + ",1\n";
    }
  return s;
}

std::string import(const fs::path& data, const std::string& body, double tick) {
  Json opts = {{"symbol", "ES"}, {"source", "csv"}, {"tz", "UTC"}, {"at_close", false}, {"dry", false},
               {"contract", {"futures", tick, 50, 1}}};
  auto r = qb::run_csv_import(data, body, qb::base64_encode(opts.dump()));
  return r ? "" : r.error();
}

// Closes of every bar in the year files, by time.
std::map<int64_t, double> stored_bars(const fs::path& data) {
  std::map<int64_t, double> out;
  for (int y : {2023, 2024}) {
    fs::path f = data / "csv" / "ES" / "2m" / (std::to_string(y) + ".kzb");
    if (!fs::exists(f)) continue;
    auto b = qb::read_bar_file(f, qb::TIME_MIN, qb::TIME_MAX);
    EXPECT_TRUE(b.ok()) << f << ": " << (b.ok() ? "" : b.error());
    if (!b) continue;
    for (size_t i = 0; i < b->size(); ++i) out[b->t[i]] = b->c[i];
  }
  return out;
}

TEST(FileFaults, EveryWriterKeepsWhatWasStored) {
  const Fault faults[] = {
      {"disk full", [](FaultyFileEnv& e) { e.space_left = 0; }, ENOSPC, Fails::Writing},
      {"disk full midway", [](FaultyFileEnv& e) { e.space_left = 300; }, ENOSPC, Fails::Writing},
      {"file size limit", [](FaultyFileEnv& e) { e.space_left = 64, e.full_errno = EFBIG; }, EFBIG, Fails::Writing},
      {"fsync fails", [](FaultyFileEnv& e) { e.fsync_errno = EIO; }, EIO, Fails::Syncing},
      {"rename fails", [](FaultyFileEnv& e) { e.rename_errno = EIO; }, EIO, Fails::Renaming},
      {"short writes", [](FaultyFileEnv& e) { e.max_write = 3; }, 0, Fails::Nothing},
  };
  const std::string old_src = "// the old strategy\n";
  const std::string new_src = "// the new strategy\n" + std::string(2000, 'x') + "\n";
  std::map<int64_t, double> first_import;

  // The build cache: one strategy built before, another one built under the fault.
  qb::testing::EnvVar home("CARGO_HOME", qb::testing::real_cargo_home().string());
  auto runtime = qb::new_wasm_runtime(qb::testing::temp_dir("faults-unused-cache"), 2);
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  auto build = [&](const fs::path& cache, const std::string& src, const char* name) {
    return qb::build_prelinked(runtime->engine, *runtime->linker, cache, src, name);
  };
  const std::string src_a = qb::testing::unique_source("old entry"), src_b = qb::testing::unique_source("new entry");
  const fs::path built_cache = qb::testing::temp_dir("faults-cache") / "cache";
  auto first = build(built_cache, src_a, "a.rs");
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string wasm_a = first->key + ".wasm", cwasm_a = first->key + ".cwasm";
  const std::string wasm_a_bytes = slurp(built_cache / wasm_a), cwasm_a_bytes = slurp(built_cache / cwasm_a);

  // The program update: the release comes from a feed on this machine, signed with a test key.
  qbtest::FakeFeed feed;
  qbtest::TestSigner key;
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::string release = "#!/bin/sh\necho new\n# " + std::string(4000, 'n') + "\n";
  feed.set("/release", release);
  qb::shell::UpdateConfig update_cfg;
  update_cfg.pubkey = key.public_key();
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };

  const Writer writers[] = {
      {"strategy file",
       [&](const fs::path& dir) {
         auto owned = make_app(dir);
  qb::App& app = *owned;
         ASSERT_EQ(call(app, "write_strategy", {{"name", "a.rs"}, {"src", old_src}}), "");
       },
       [&](const fs::path& dir) {
         auto owned = make_app(dir);
  qb::App& app = *owned;
         return call(app, "write_strategy", {{"name", "a.rs"}, {"src", new_src}});
       },
       [](const fs::path&, const Fault& f) { return "a.rs: " + qb::os_error_text(f.expect); },
       [&](const fs::path& dir, bool written) {
         auto owned = make_app(dir);
  qb::App& app = *owned;
         Json back;
         ASSERT_EQ(call(app, "read_strategy", {{"name", "a.rs"}}, &back), "");
         EXPECT_EQ(back, written ? new_src : old_src);
         Json list;
         ASSERT_EQ(call(app, "strategies", Json::object(), &list), "");
         EXPECT_EQ(list, Json::array({"a.rs"}));
       }},
      {"csv import: contract and year files",
       [&](const fs::path& dir) {
         ASSERT_EQ(import(dir / "data", csv_rows(1, 200), 0.25), "");
         first_import = stored_bars(dir / "data");
         ASSERT_EQ(first_import.size(), 400u);
       },
       [&](const fs::path& dir) { return import(dir / "data", csv_rows(2, 200), 0.5); },
       [](const fs::path&, const Fault& f) { return qb::os_error_message(f.expect); },
       [&](const fs::path& dir, bool written) {
         auto now = stored_bars(dir / "data");
         for (auto& [t, c] : first_import) {
           ASSERT_TRUE(now.count(t)) << "bar lost at " << t;
           EXPECT_EQ(now[t], c);
         }
         EXPECT_EQ(now.size(), written ? 800u : now.size());
         // The old contract or the new one, whole: never one cut short.
         std::string contract = slurp(dir / "data" / "csv" / "ES" / "contract.toml");
         std::string tail = "\npoint_value = 50.0\nqty_step = 1.0\n";
         if (written) EXPECT_EQ(contract, "market = \"futures\"\ntick = 0.5" + tail);
         else EXPECT_TRUE(contract == "market = \"futures\"\ntick = 0.5" + tail ||
                          contract == "market = \"futures\"\ntick = 0.25" + tail) << contract;
       }},
      {"prop catalogue",
       [&](const fs::path& dir) { ASSERT_TRUE(qb::write_prop_catalog_file(dir, old_src).ok()); },
       [&](const fs::path& dir) {
         auto s = qb::write_prop_catalog_file(dir, new_src);
         return s ? std::string() : s.error();
       },
       [](const fs::path&, const Fault& f) { return "Katalog nicht geschrieben: " + qb::os_error_text(f.expect); },
       [&](const fs::path& dir, bool written) {
         EXPECT_EQ(slurp(dir / std::string(qb::PROP_CATALOG_FILE)), written ? new_src : old_src);
       }},
      {"seeding the strategies folder",
       [](const fs::path& dir) { fs::create_directories(dir / "seed"); },
       [](const fs::path& dir) {
         auto s = qb::seed_strategies_folder(dir / "seed");
         return s ? std::string() : s.error();
       },
       // The seed names the whole path.
       [](const fs::path& dir, const Fault& f) {
         return (dir / "seed" / "ema_cross.rs").string() + ": " + qb::os_error_text(f.expect);
       },
       [](const fs::path& dir, bool written) {
         std::vector<std::string> names;
         for (auto& e : fs::directory_iterator(dir / "seed")) names.push_back(e.path().filename().string());
         EXPECT_EQ(names, written ? std::vector<std::string>{"ema_cross.rs"} : std::vector<std::string>{});
         if (written) {
           EXPECT_EQ(slurp(dir / "seed" / "ema_cross.rs"), qb::strategy_templates().front().source);
         }
       }},
      {"build cache",
       [&](const fs::path& dir) { fs::copy(built_cache, dir / "cache", fs::copy_options::recursive); },
       [&](const fs::path& dir) {
         auto r = build(dir / "cache", src_b, "b.rs");
         return r ? std::string() : r.error();
       },
       [](const fs::path&, const Fault& f) { return "Build-Verzeichnis: " + qb::os_error_text(f.expect); },
       [&](const fs::path& dir, bool written) {
         // The old entry is untouched and still loads without the compiler. (The folder of a
         // build that failed before its compiler ran may stay; no temporary file does.)
         EXPECT_EQ(slurp(dir / "cache" / wasm_a), wasm_a_bytes);
         EXPECT_EQ(slurp(dir / "cache" / cwasm_a), cwasm_a_bytes);
         auto a = build(dir / "cache", src_a, "a.rs");
         ASSERT_TRUE(a.ok()) << a.error();
         EXPECT_TRUE(a->from_cwasm);
         // A later build works; the entry the fault let through is whole and serves it.
         auto b = build(dir / "cache", src_b, "b.rs");
         ASSERT_TRUE(b.ok()) << b.error();
         EXPECT_EQ(b->compiled_now, !written);
         EXPECT_EQ(b->from_cwasm, written);
       }},
      {"program update",
       [&](const fs::path& dir) {
         qb::testing::write_text(dir / "quambrixel", old_program);
         fs::permissions(dir / "quambrixel", fs::perms(0755));
       },
       [&](const fs::path& dir) {
         auto s = qb::shell::install_update(update_cfg, {"9.9.9", feed.base() + "/release", key.sign(release)},
                                            dir / "quambrixel");
         // The temporary file's name has a random part.
         return s ? std::string() : std::regex_replace(s.error(), std::regex("\\.update-[0-9]+"), ".update-N");
       },
       [](const fs::path& dir, const Fault& f) {
         const std::string why = qb::os_error_message(f.expect);
         if (f.fails == Fails::Syncing) return (dir / ".quambrixel.update-N").string() + ": " + why;
         if (f.fails == Fails::Renaming) return (dir / "quambrixel").string() + ": " + why;
         return "Download des Updates fehlgeschlagen: " + why;
       },
       [&](const fs::path& dir, bool written) {
         EXPECT_EQ(slurp(dir / "quambrixel"), written ? release : old_program);
         EXPECT_EQ(mode_of(dir / "quambrixel"), 0755u);
         std::vector<std::string> names;
         for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
         EXPECT_EQ(names, std::vector<std::string>{"quambrixel"});
       }},
  };
  int round = 0;
  for (const Writer& w : writers)
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(w.name) + " / " + f.name);
      fs::path dir = qb::testing::temp_dir("faults-" + std::to_string(round++));
      w.store(dir);
      std::string got;
      {
        FaultyFileEnv env;
        f.set(env);
        qb::ScopedFileEnv use(env);
        got = w.write(dir);
      }
      EXPECT_EQ(got, f.expect == 0 ? std::string() : w.text(dir, f));
      w.check(dir, f.expect == 0);
      EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
}

// The data folders at start-up: a folder that cannot be made is a German start failure.
TEST(FileFaults, DataFoldersThatCannotBeMade) {
  fs::path dir = qb::testing::temp_dir("faults-setup");
  setenv("QUAMBRI_DATA", (dir / "data").c_str(), 1);
  FaultyFileEnv env;
  env.mkdir_errno = ENOSPC;
  qb::ScopedFileEnv use(env);
  auto app = qb::setup_app("com.quambrixel.test");
  unsetenv("QUAMBRI_DATA");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "Start fehlgeschlagen: " + (dir / "data").string() + ": Kein Speicherplatz mehr auf dem Gerät");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// FIFOs, links out of the folder and oversized files: answered at once with a German text.
TEST(SpecialFiles, StrategiesAndDatasetsNeverBlock) {
  fs::path dir = qb::testing::temp_dir("special");
  auto owned = make_app(dir);
  qb::App& app = *owned;
  ASSERT_EQ(::mkfifo((app.strategies_dir / "pipe.rs").c_str(), 0644), 0);
  EXPECT_EQ(call(app, "read_strategy", {{"name", "pipe.rs"}}), "pipe.rs: keine gewöhnliche Datei");

  fs::path outside = dir / "secret.rs";
  qb::testing::write_text(outside, "fn secret() {}");
  fs::create_symlink(outside, app.strategies_dir / "link.rs");
  EXPECT_EQ(call(app, "read_strategy", {{"name", "link.rs"}}), "link.rs: Verknüpfung führt aus dem Strategie-Ordner hinaus");
  qb::testing::write_text(app.strategies_dir / "real.rs", "fn inside() {}");
  fs::create_symlink("real.rs", app.strategies_dir / "alias.rs");
  Json v;
  EXPECT_EQ(call(app, "read_strategy", {{"name", "alias.rs"}}, &v), "");
  EXPECT_EQ(v, "fn inside() {}");

  // A strategy is a small text, on the way in and out.
  std::string big(2u << 20, 'x');
  qb::testing::write_text(app.strategies_dir / "big.rs", big);
  EXPECT_EQ(call(app, "read_strategy", {{"name", "big.rs"}}), "big.rs: Strategie-Datei zu groß (2048 KB, max. 1024 KB)");
  EXPECT_EQ(call(app, "write_strategy", {{"name", "new.rs"}, {"src", big}}),
            "new.rs: Strategie-Datei zu groß (2048 KB, max. 1024 KB)");
  EXPECT_FALSE(fs::exists(app.strategies_dir / "new.rs"));

  // A FIFO as a year file and as a contract in a dataset folder.
  ASSERT_EQ(import(app.data_dir, csv_rows(1, 50), 0.25), "");
  fs::path tf = app.data_dir / "csv" / "ES" / "2m";
  Json list;
  ASSERT_EQ(call(app, "datasets", Json::object(), &list), "");
  ASSERT_EQ(list.size(), 1u);
  fs::remove(app.data_dir / "csv" / "ES" / "contract.toml");
  ASSERT_EQ(::mkfifo((app.data_dir / "csv" / "ES" / "contract.toml").c_str(), 0644), 0);
  ASSERT_EQ(call(app, "datasets", Json::object(), &list), "");
  EXPECT_TRUE(list[0]["contract"].is_null());
  ASSERT_EQ(::mkfifo((tf / "2030.kzb").c_str(), 0644), 0);
  EXPECT_EQ(call(app, "datasets", Json::object()), (tf / "2030.kzb").string() + ": keine gewöhnliche Datei");
}

}  // namespace

namespace {

// Outside input named in a message is quoted by its first 200 characters only.
TEST(LongInputs, AreQuotedShortInMessages) {
  fs::path dir = qb::testing::temp_dir("long");
  auto owned = make_app(dir);
  const std::string huge(1u << 20, 'x');
  const std::string cut = std::string(200, 'x') + "…";
  EXPECT_EQ(call(*owned, "read_strategy", {{"name", huge}}),
            "Dateiname `" + cut + "`: nur Buchstaben, Ziffern, _ und -, Endung .rs");
  Json opts = {{"symbol", huge}, {"source", "csv"}, {"tz", "UTC"}, {"at_close", false}, {"dry", false},
               {"contract", {"futures", 0.25, 50, 1}}};
  auto r = qb::run_csv_import(dir / "data", csv_rows(1, 5), qb::base64_encode(opts.dump()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ungültiges Symbol: " + std::string(200, 'x') + "… (A–Z, 0–9, . _ -, bis 20 Zeichen)");
}

}  // namespace
