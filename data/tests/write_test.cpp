#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/file_env.h"
#include "data/clean.h"
#include "data/dataset.h"
#include "data/kzb.h"
#include "data/load.h"
#include "data/write.h"
#include "data/tests/test_util.h"

using namespace qb;
using namespace qb::test;
namespace fs = std::filesystem;

namespace {

Bars minutes(int64_t from, int64_t count, double price = 100) {
  Bars b;
  for (int64_t i = 0; i < count; ++i) push_bar(b, from + i * MICROS_PER_MINUTE, price, price + 1, price - 1, price, 2);
  return b;
}

Result<WriteReport> store(const fs::path& dir, Bars b, const char* symbol = "BTCUSDT",
                          const std::function<void()>& hook = {}) {
  ImportReport r = clean_bars(std::move(b));
  Bars bars = std::move(r.bars);
  return write_bar_files(dir, "binance", symbol, std::move(bars), r, 1, 0, hook);
}

Bars read_all(const fs::path& file) {
  auto r = read_bar_file(file, TIME_MIN, TIME_MAX);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(*r) : Bars{};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteBarFiles, SplitsByYearAndReports) {
  TempDir tmp;
  int calls = 0;
  const uint64_t gen = data_generation();
  Bars b = minutes(at(2023, 12, 31, 23, 59), 3);
  push_bar(b, at(2023, 12, 31, 23, 59), 7, 7, 7, 7, 0);  // duplicate time: later row wins
  push_bar(b, at(2024, 1, 1, 0, 5), -1, 7, 7, 7, 0);     // dropped
  auto r = store(tmp.dir, std::move(b), "BTCUSDT", [&] { ++calls; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (WriteReport{"binance/BTCUSDT/1m", 3, 1, 0, 0, 1, 1, true}));
  EXPECT_EQ(calls, 1);
  EXPECT_GE(data_generation(), gen + 2);
  const fs::path f = tmp.dir / "binance/BTCUSDT/1m";
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2023.kzb", "2024.kzb"}));
  const Bars y23 = read_all(f / "2023.kzb"), y24 = read_all(f / "2024.kzb");
  ASSERT_EQ(y23.size(), 1u);
  EXPECT_EQ(y23.c[0], 7);
  ASSERT_EQ(y24.size(), 2u);
  EXPECT_EQ(y24.t[0], at(2024, 1, 1));  // midnight belongs to the new year

  // Years without bars are not written; daily steps go to 1d; inexact prices are reported.
  Bars gap;
  push_bar(gap, at(2020, 5, 1), 1.0 / 3, 1, 0.1, 0.5, 1);
  push_bar(gap, at(2020, 5, 2), 1, 1, 1, 1, 1);
  push_bar(gap, at(2022, 5, 1), 1, 1, 1, 1, 1);
  auto d = store(tmp.dir, std::move(gap), "ETH");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->spec, "binance/ETH/1d");
  EXPECT_FALSE(d->exact);
  EXPECT_EQ(d->gaps, 1u);
  EXPECT_EQ(names_in(tmp.dir / "binance/ETH/1d"), (std::vector<std::string>{"2020.kzb", "2022.kzb"}));
}

TEST(WriteBarFiles, MergesIntoExistingYears) {
  TempDir tmp;
  const fs::path f = tmp.dir / "binance/BTCUSDT/1m";
  // January to June, then June to August with other prices: the newer bars win the overlap.
  ASSERT_TRUE(store(tmp.dir, minutes(at(2024, 6, 30, 20), 240, 100)).ok());
  ASSERT_TRUE(store(tmp.dir, minutes(at(2024, 6, 30, 22), 240, 200)).ok());
  Bars m = read_all(f / "2024.kzb");
  ASSERT_EQ(m.size(), 360u);
  EXPECT_EQ(m.c[0], 100);
  EXPECT_EQ(m.c[119], 100);
  EXPECT_EQ(m.c[120], 200);
  EXPECT_TRUE(std::is_sorted(m.t.begin(), m.t.end()));
  // The same import again leaves the same bars and reports its own counts.
  auto again = store(tmp.dir, minutes(at(2024, 6, 30, 22), 240, 200));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->rows, 240u);
  EXPECT_EQ(read_all(f / "2024.kzb"), m);
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2024.kzb"}));  // no temporary left
}

TEST(WriteBarFiles, StaleTemporariesAreRemoved) {
  TempDir tmp;
  const fs::path f = tmp.dir / "binance/BTCUSDT/1m";
  fs::create_directories(f);
  std::ofstream(f / "2024.kzb.tmp") << "half";
  std::ofstream(f / "2023.999-1.kzb.tmp") << "half";
  std::ofstream(f / "notes.txt") << "keep";
  ASSERT_TRUE(store(tmp.dir, minutes(at(2024, 2, 1), 3)).ok());
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2024.kzb", "notes.txt"}));
}

TEST(WriteBarFiles, DamagedYearStopsWithoutLoss) {
  TempDir tmp;
  const fs::path f = tmp.dir / "binance/BTCUSDT/1m";
  fs::create_directories(f);
  std::ofstream(f / "2023.kzb", std::ios::binary) << std::string("KZB1\x01\x02\x00\x00\x01\x00\x00\x00short", 17);
  int calls = 0;
  Bars b = minutes(at(2022, 12, 31, 23, 58), 4);
  auto r = store(tmp.dir, std::move(b), "BTCUSDT", [&] { ++calls; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (f / "2023.kzb").string() + ": Index abgeschnitten");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_all(f / "2022.kzb").size(), 2u);
  EXPECT_EQ(fs::file_size(f / "2023.kzb"), 17u);  // untouched
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2022.kzb", "2023.kzb"}));

  // A damaged year in the middle: earlier years are written, later ones left alone, no
  // temporary file stays behind.
  fs::remove(f / "2022.kzb");
  Bars three = minutes(at(2022, 12, 31, 23, 58), 4);
  append_bars(three, minutes(at(2024, 1, 1), 2));
  r = store(tmp.dir, std::move(three));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (f / "2023.kzb").string() + ": Index abgeschnitten");
  EXPECT_EQ(read_all(f / "2022.kzb").size(), 2u);
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2022.kzb", "2023.kzb"}));
}

TEST(WriteBarFiles, RefusesNamesThatLeaveTheDataFolder) {
  TempDir tmp;
  for (const char* bad : {"..", "a/b", "", "x\n"}) {
    auto r = write_bar_files(tmp.dir, bad, "SYM", minutes(0, 2), CleanCounts{2, 0, 0, 0, MICROS_PER_MINUTE}, 1, 0);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_TRUE(fs::is_empty(tmp.dir));
}

TEST(WriteBarFiles, ConcurrentImportsKeepBothImportsBars) {
  TempDir tmp;
  const fs::path f = tmp.dir / "binance/BTCUSDT/1m";
  constexpr int WRITERS = 6;
  constexpr int64_t BARS = 3000;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(WRITERS);
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      // Interleaved minutes: writer w owns every minute congruent to w.
      Bars b;
      for (int64_t i = 0; i < BARS; ++i) {
        const int64_t t = at(2024, 3, 1) + (i * WRITERS + w) * MICROS_PER_MINUTE;
        push_bar(b, t, 10 + w, 11 + w, 9 + w, 10 + w, 1);
      }
      ImportReport r = clean_bars(std::move(b));
      CleanCounts c = r;
      c.step = MICROS_PER_MINUTE;  // every writer lands in the same timeframe folder
      auto res = write_bar_files(tmp.dir, "binance", "BTCUSDT", std::move(r.bars), c, 1, 0);
      if (!res.ok()) errors[w] = res.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const Bars all = read_all(f / "2024.kzb");
  ASSERT_EQ(all.size(), static_cast<size_t>(WRITERS * BARS));
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all.t[i], at(2024, 3, 1) + static_cast<int64_t>(i) * MICROS_PER_MINUTE);
    ASSERT_EQ(all.c[i], 10.0 + static_cast<double>(i % WRITERS));
  }
  EXPECT_EQ(names_in(f), (std::vector<std::string>{"2024.kzb"}));
}

TEST(WriteBarFiles, LoadsDuringImportsSeeWholeFiles) {
  TempDir tmp;
  ASSERT_TRUE(store(tmp.dir, minutes(at(2024, 1, 1), 2000, 100)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::thread reader([&] {
    while (!done.load()) {
      auto r = load_bars(tmp.dir, "binance/BTCUSDT/1m", "", "", "", "utc", false);
      if (!r.ok() || r->bars.size() < 2000u) {
        failure = r.ok() ? "short series" : r.error();
        failed = true;
        return;
      }
      ++loads;
    }
  });
  for (int k = 1; k <= 20; ++k) EXPECT_TRUE(store(tmp.dir, minutes(at(2024, 1, 1) + k * 2000 * MICROS_PER_MINUTE, 500)).ok());
  while (loads.load() < 3 && !failed.load()) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_FALSE(failed.load()) << failure;
}

namespace {

// Throws where one year's temporary file is opened, as an allocation that fails would.
struct ThrowingYearEnv : FileEnv {
  int open_write(const fs::path& p, int flags, int* fd) override {
    if (p.filename().string().rfind("2021.", 0) == 0) throw std::runtime_error("kaputt");
    return FileEnv::open_write(p, flags, fd);
  }
};

}  // namespace

TEST(WriteBarFiles, AFaultInOneYearFailsTheWriteAndLeavesNoTemporaries) {
  TempDir tmp;
  ThrowingYearEnv env;
  ScopedFileEnv scoped(env);
  std::string what;
  try {
    (void)store(tmp.dir, minutes(at(2020, 12, 31, 23, 59), 365 * 24 * 60 + 2));
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "kaputt");
  for (const std::string& n : names_in(tmp.dir / "binance/BTCUSDT/1m")) {
    EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    EXPECT_EQ(n.find(".kzb"), std::string::npos) << n;
  }
}
