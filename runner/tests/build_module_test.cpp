// The SDK's side of the exchange block, driven by a minimal host written here: declarations in
// kzx_init, the frame ring, intents, plots, logs, drawings and failure messages; and the module
// cache with the runtime (.cwasm beside .wasm, pre-linking).
#include "runner/build_module.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "runner/build.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace qb {
namespace {

using namespace qb::testing;
namespace fs = std::filesystem;

constexpr uint32_t ABI_BYTES = 14672;

template <class T>
T rd(const wasm::MemoryView& m, uint64_t at) {
  T v;
  EXPECT_LE(at + sizeof(T), m.size);
  std::memcpy(&v, m.base + at, sizeof(T));
  return v;
}
template <class T>
void wr(const wasm::MemoryView& m, uint64_t at, T v) {
  std::memcpy(m.base + at, &v, sizeof(T));
}
std::string rd_name(const wasm::MemoryView& m, uint64_t at) {
  const char* p = reinterpret_cast<const char*>(m.base + at);
  return std::string(p, strnlen(p, 32));
}

struct Intent {
  uint32_t action, otype, tif;
  double price, sl, tp;
  int64_t until;
};

// What the host side of the bar loop does, reduced to what the SDK can observe.
struct MiniHost {
  uint32_t abi = 0;
  int64_t bars = 0, t = 0;
  bool done = false;
  std::vector<std::vector<Intent>> intents;  // per decided bar
  std::vector<std::array<double, 16>> plots;

  static constexpr int64_t T0 = 1'700'000'000'000'000;
  static double close_of(int64_t t) { return 100.0 + double(t); }
  bool wave = false;  // prices and indicator values that move, for whole strategies

  int32_t next(wasm::Caller& c) {
    wasm::MemoryView m = c.memory();
    if (t > 0) {
      std::array<double, 16> pv;
      for (int k = 0; k < 16; ++k) {
        pv[k] = rd<double>(m, abi + 14528 + 8 * k);
        wr<double>(m, abi + 14528 + 8 * k, NAN);
      }
      plots.push_back(pv);
      uint32_t n = std::min<uint32_t>(rd<uint32_t>(m, abi + 12), 16);
      std::vector<Intent> v;
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t r = abi + 12840 + 48 * i;
        v.push_back({rd<uint32_t>(m, r), rd<uint32_t>(m, r + 4), rd<uint32_t>(m, r + 8), rd<double>(m, r + 16),
                     rd<double>(m, r + 24), rd<double>(m, r + 32), rd<int64_t>(m, r + 40)});
      }
      intents.push_back(v);
    }
    if (t == bars) {
      done = true;
      return 0;
    }
    uint32_t frame_len = rd<uint32_t>(m, abi + 16), ring_len = rd<uint32_t>(m, abi + 20), ring = rd<uint32_t>(m, abi + 24);
    uint64_t f = ring + uint64_t(t & (ring_len - 1)) * frame_len * 8;
    int64_t ts = T0 + t * 60'000'000;
    double frame[12] = {0, close_of(t) - 0.5, close_of(t) + 1, close_of(t) - 1, close_of(t), 10, 0, NAN, 1e5,
                        double(19675 + (t >= 3)), (t == 0 || t == 3) ? 1.0 : 0.0, NAN};
    std::memcpy(&frame[0], &ts, 8);
    for (int k = 0; k < 12; ++k) wr<double>(m, f + 8 * k, frame[k]);
    if (wave) {
      double c = 100 + 10 * std::sin(double(t) / 9.0);
      double fr[6] = {c - 0.3, c + 1, c - 1, c, 10};
      for (int k = 0; k < 5; ++k) wr<double>(m, f + 8 * (k + 1), fr[k]);
      wr<double>(m, f + 8 * 9, double(19675 + t / 50));
      wr<double>(m, f + 8 * 10, t % 50 == 0 ? 1.0 : 0.0);
    }
    for (uint32_t k = 12; k < frame_len; ++k)
      wr<double>(m, f + 8 * k,
                 wave ? (t < 20 ? NAN : 100 + 10 * std::sin(double(t) / 9.0 + double(k) / 3.0))
                      : double((k - 11) * 1000 + t));
    ++t;
    c.set_fuel(10'000'000);
    return 1;
  }
};

class BuildModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wasm::EngineSettings s;
    s.pool_instances = 8;
    auto e = wasm::Engine::create(s);
    ASSERT_TRUE(e.ok()) << e.error();
    engine_ = new wasm::EnginePtr(*e);
    linker_ = new wasm::Linker(*engine_);
    ASSERT_TRUE(linker_->func_wrap("kzx", "next", [](wasm::Caller& c) -> int32_t {
      return static_cast<MiniHost*>(c.user_data())->next(c);
    }).ok());
  }
  void SetUp() override {
    detail::forget_rustc_version();
    cache = temp_dir("modcache");
  }
  void TearDown() override {
    detail::forget_rustc_version();
    std::error_code ec;
    fs::remove_all(cache, ec);
  }
  Result<PrelinkedBuild> build(const std::string& src, const std::string& name = "probe.rs") {
    return build_prelinked(*engine_, *linker_, cache, src, name);
  }
  static wasm::EnginePtr* engine_;
  static wasm::Linker* linker_;
  fs::path cache;
};
wasm::EnginePtr* BuildModuleTest::engine_ = nullptr;
wasm::Linker* BuildModuleTest::linker_ = nullptr;

// An instance of the module with its block address, the host state and the memory.
struct Guest {
  MiniHost host;
  wasm::Store store;
  wasm::InstanceRef inst;
  wasm::Memory mem;
  explicit Guest(const wasm::EnginePtr& e) : store(e, &host) {}
  wasm::MemoryView view() const { return {mem.base(), mem.size()}; }
};

std::unique_ptr<Guest> start(const wasm::EnginePtr& e, const wasm::PreModule& pre) {
  auto g = std::make_unique<Guest>(e);
  g->store.set_fuel(1'000'000'000);
  auto inst = g->store.instantiate(pre);
  EXPECT_TRUE(inst.ok()) << (inst.ok() ? "" : inst.error().message);
  if (!inst.ok()) return nullptr;
  g->inst = *inst;
  auto mem = g->inst.memory("memory");
  EXPECT_TRUE(mem.ok());
  g->mem = *mem;
  auto abi = g->inst.typed_func<uint32_t()>("kzx_abi");
  EXPECT_TRUE(abi.ok());
  auto a = abi->call();
  EXPECT_TRUE(a.ok());
  g->host.abi = *a;
  return g;
}

const char* PROBE = R"(/// ABI-Probe
pub struct P { e: Ind, m: (Ind, Ind, Ind), p: Plot, q: Plot }
impl Strategy for P {
    fn init(c: &mut Ctx) -> Self {
        let n = c.int("n", 5, 1, 10);
        let _f = c.float("f", 0.5, 0.0, 1.0);
        let _b = c.bool("flag", true);
        c.history(100);
        let e = c.ema(Close, n);
        let m = c.htf("15m", |c| c.macd(e, 12, 26, 9));
        P { e, m, p: c.plot("Linie"), q: c.plot_pane("Unten") }
    }
    fn on_bar(&mut self, b: &Bar, o: &mut Orders) {
        let t = b.index();
        o.plot(self.p, b.close());
        if t == 1 { o.long().limit(b.low()).sl(1.5).tp(2.5).day().trail(3.0, 0.0).tp_part(4.0, 50.0); }
        if t == 2 { for _ in 0..17 { o.short().stop(7.0); } o.close_pct(25.0); }
        if t == 3 {
            o.flat(); o.cancel(); o.stop_loss(1.0); o.take_profit(2.0); o.trail_off();
            o.long().fok(); o.short().until(99); o.close_long(); o.close_short();
            o.take_profit_part(5.0, 10.0); o.trail(1.0, 2.0);
        }
        if t == 4 {
            o.zone(-5, 1i64 << 40, 10.0, 9.0, 7);
            o.line(1, 1.0, 3, 2.0, -3);
            o.label(&"ä".repeat(40), true);
            o.label("unten", false);
            o.log(&format!("x{}", "é".repeat(300)));
        }
        o.log(&format!("{} {} {} {} {} {} {} {} {}", t, b.time(), b.close(), b.prev().close(), b.ago(128).close(),
                       b.get(self.e), b.get(self.m.2), b.new_day(), b.day()));
        if b.cross_over(self.e, self.m.0) { o.log("cross"); }
    }
}
export!(P);
)";

TEST_F(BuildModuleTest, SdkSpeaksTheExchangeBlock) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  auto b = build(PROBE);
  ASSERT_TRUE(b.ok()) << b.error();
  auto g = start(*engine_, *b->pre);
  ASSERT_TRUE(g);
  wasm::MemoryView m = g->view();
  uint32_t A = g->host.abi;
  ASSERT_EQ(A % 8, 0u);
  ASSERT_LE(uint64_t(A) + ABI_BYTES, m.size);
  // Load-time contents.
  EXPECT_EQ(rd<uint32_t>(m, A), 4u);
  for (int k = 0; k < 16; ++k) EXPECT_TRUE(std::isnan(rd<double>(m, A + 14528 + 8 * k)));
  for (uint32_t off : {4u, 8u, 12u, 16u, 20u, 24u, 28u, 32u, 13864u, 13880u, 14656u}) EXPECT_EQ(rd<uint32_t>(m, A + off), 0u) << off;

  // Set values: n = 7, f = 2 (the guest clamps it to 1).
  wr<uint32_t>(m, A + 32, 2);
  std::memset(m.base + A + 552, 0, 64);
  std::memcpy(m.base + A + 552, "n", 1);
  std::memcpy(m.base + A + 552 + 32, "f", 1);
  wr<double>(m, A + 40, 7.0);
  wr<double>(m, A + 48, 2.0);
  auto init = g->inst.typed_func<void()>("kzx_init");
  ASSERT_TRUE(init.ok());
  auto ir = init->call();
  ASSERT_TRUE(ir.ok()) << ir.error().message;
  m = g->view();  // the memory grew for the ring; its base stays

  ASSERT_EQ(rd<uint32_t>(m, A + 4), 3u);
  struct Decl {
    const char* name;
    uint32_t kind;
    double def, min, max;
  } decls[] = {{"n", 0, 5, 1, 10}, {"f", 1, 0.5, 0, 1}, {"flag", 2, 1, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    uint64_t r = A + 2600 + 64 * i;
    EXPECT_EQ(rd_name(m, r), decls[i].name);
    EXPECT_EQ(rd<uint32_t>(m, r + 32), decls[i].kind);
    EXPECT_EQ(rd<double>(m, r + 40), decls[i].def);
    EXPECT_EQ(rd<double>(m, r + 48), decls[i].min);
    EXPECT_EQ(rd<double>(m, r + 56), decls[i].max);
  }
  ASSERT_EQ(rd<uint32_t>(m, A + 8), 2u);
  uint64_t r0 = A + 6696, r1 = r0 + 48;
  EXPECT_EQ(rd<uint32_t>(m, r0), 2u);
  EXPECT_EQ(rd<uint32_t>(m, r0 + 4), 3u);
  EXPECT_EQ(rd<double>(m, r0 + 8), 7.0) << "the set value reaches the request";
  EXPECT_EQ(rd<int64_t>(m, r0 + 40), 0);
  EXPECT_EQ(rd<uint32_t>(m, r1), 14u);
  EXPECT_EQ(rd<uint32_t>(m, r1 + 4), 1000u);
  EXPECT_EQ(rd<double>(m, r1 + 8), 12.0);
  EXPECT_EQ(rd<double>(m, r1 + 16), 26.0);
  EXPECT_EQ(rd<double>(m, r1 + 24), 9.0);
  EXPECT_EQ(rd<int64_t>(m, r1 + 40), 900'000'000);
  ASSERT_EQ(rd<uint32_t>(m, A + 13880), 2u);
  EXPECT_EQ(rd_name(m, A + 13888), "Linie");
  EXPECT_EQ(rd<uint32_t>(m, A + 13888 + 32), 0u);
  EXPECT_EQ(rd_name(m, A + 13888 + 40), "Unten");
  EXPECT_EQ(rd<uint32_t>(m, A + 13888 + 72), 1u);
  uint32_t frame_len = rd<uint32_t>(m, A + 16), ring_len = rd<uint32_t>(m, A + 20), ring = rd<uint32_t>(m, A + 24);
  EXPECT_EQ(frame_len, 12u + 4u);
  EXPECT_EQ(ring_len, 128u);
  EXPECT_EQ(ring % 8, 0u);
  EXPECT_TRUE(ring + 8ull * frame_len * ring_len <= A || ring >= A + ABI_BYTES);
  for (uint32_t k = 0; k < frame_len * ring_len; ++k) ASSERT_TRUE(std::isnan(rd<double>(m, ring + 8 * k)));
  uint32_t log = rd<uint32_t>(m, A + 13864), draw = rd<uint32_t>(m, A + 14656);
  EXPECT_NE(log, 0u);
  EXPECT_NE(draw, 0u);

  g->host.bars = 6;
  auto run = g->inst.typed_func<void()>("kzx_run");
  ASSERT_TRUE(run.ok());
  auto rr = run->call();
  ASSERT_TRUE(rr.ok()) << rr.error().message;
  EXPECT_TRUE(g->host.done);
  m = g->view();

  const auto& in = g->host.intents;
  ASSERT_EQ(in.size(), 6u);
  EXPECT_TRUE(in[0].empty() && in[4].empty() && in[5].empty());
  ASSERT_EQ(in[1].size(), 3u);
  EXPECT_EQ(in[1][0].action, 1u);
  EXPECT_EQ(in[1][0].otype, 1u);
  EXPECT_EQ(in[1][0].tif, 1u);
  EXPECT_EQ(in[1][0].price, MiniHost::close_of(1) - 1);
  EXPECT_EQ(in[1][0].sl, 1.5);
  EXPECT_EQ(in[1][0].tp, 2.5);
  EXPECT_EQ(in[1][0].until, 0);
  EXPECT_EQ(in[1][1].action, 9u);
  EXPECT_EQ(in[1][1].price, 3.0);
  EXPECT_EQ(in[1][1].sl, 0.0);
  EXPECT_EQ(in[1][2].action, 10u);
  EXPECT_EQ(in[1][2].price, 4.0);
  EXPECT_EQ(in[1][2].sl, 50.0);
  ASSERT_EQ(in[2].size(), 16u) << "the 17th intent and what follows are dropped";
  for (auto& x : in[2]) {
    EXPECT_EQ(x.action, 2u);
    EXPECT_EQ(x.otype, 2u);
    EXPECT_EQ(x.price, 7.0);
    EXPECT_TRUE(std::isnan(x.sl) && std::isnan(x.tp));
  }
  std::vector<uint32_t> acts;
  for (auto& x : in[3]) acts.push_back(x.action);
  EXPECT_EQ(acts, (std::vector<uint32_t>{5, 6, 7, 8, 9, 1, 2, 3, 4, 10, 9}));
  EXPECT_TRUE(std::isnan(in[3][0].price));
  EXPECT_EQ(in[3][2].price, 1.0);
  EXPECT_EQ(in[3][3].price, 2.0);
  EXPECT_TRUE(std::isnan(in[3][4].price) && std::isnan(in[3][4].sl));
  EXPECT_EQ(in[3][5].tif, 2u);
  EXPECT_EQ(in[3][6].tif, 3u);
  EXPECT_EQ(in[3][6].until, 99);
  EXPECT_EQ(in[3][9].price, 5.0);
  EXPECT_EQ(in[3][9].sl, 10.0);
  EXPECT_EQ(in[3][10].price, 1.0);
  EXPECT_EQ(in[3][10].sl, 2.0);
  for (size_t t = 0; t < 6; ++t) {
    EXPECT_EQ(g->host.plots[t][0], MiniHost::close_of(int64_t(t)));
    EXPECT_TRUE(std::isnan(g->host.plots[t][1]));
  }

  // Log records: bar, length, text.
  std::vector<std::pair<uint32_t, std::string>> logs;
  uint32_t log_len = rd<uint32_t>(m, A + 13868);
  for (uint32_t p = 0; p + 6 <= log_len;) {
    uint32_t bar = rd<uint32_t>(m, log + p);
    uint16_t n = rd<uint16_t>(m, log + p + 4);
    logs.emplace_back(bar, std::string(reinterpret_cast<const char*>(m.base + log + p + 6), n));
    p += 6 + n;
  }
  EXPECT_EQ(rd<uint32_t>(m, A + 13872), 0u);
  ASSERT_GE(logs.size(), 7u);
  EXPECT_EQ(logs[0], std::make_pair(0u, std::string("0 1700000000000000 100 NaN NaN 1000 4000 true 19675")));
  EXPECT_EQ(logs[1], std::make_pair(1u, std::string("1 1700000060000000 101 100 NaN 1001 4001 false 19675")));
  EXPECT_EQ(logs[3].second, "3 1700000180000000 103 102 NaN 1003 4003 true 19676");
  auto cut = std::find_if(logs.begin(), logs.end(), [](auto& l) { return l.second[0] == 'x'; });
  ASSERT_NE(cut, logs.end());
  EXPECT_EQ(cut->first, 4u);
  EXPECT_EQ(cut->second.size(), 511u) << "cut to 512 bytes at a character boundary";

  // Drawing records: 32-byte head and text.
  struct Draw {
    uint8_t kind;
    int8_t side;
    uint32_t bar, from, to;
    double a, b;
    std::string text;
  };
  std::vector<Draw> draws;
  uint32_t draw_len = rd<uint32_t>(m, A + 14660);
  for (uint32_t p = 0; p + 32 <= draw_len;) {
    uint64_t r = draw + p;
    uint16_t n = rd<uint16_t>(m, r + 2);
    draws.push_back({rd<uint8_t>(m, r), rd<int8_t>(m, r + 1), rd<uint32_t>(m, r + 4), rd<uint32_t>(m, r + 8),
                     rd<uint32_t>(m, r + 12), rd<double>(m, r + 16), rd<double>(m, r + 24),
                     std::string(reinterpret_cast<const char*>(m.base + r + 32), n)});
    p += 32 + n;
  }
  ASSERT_EQ(draws.size(), 4u);
  EXPECT_EQ(draws[0].kind, 0);
  EXPECT_EQ(draws[0].side, 1);
  EXPECT_EQ(draws[0].bar, 4u);
  EXPECT_EQ(draws[0].from, 0u);
  EXPECT_EQ(draws[0].to, 0xFFFFFFFFu);
  EXPECT_EQ(draws[0].a, 10.0);
  EXPECT_EQ(draws[0].b, 9.0);
  EXPECT_EQ(draws[1].kind, 1);
  EXPECT_EQ(draws[1].side, -1);
  EXPECT_EQ(draws[1].from, 1u);
  EXPECT_EQ(draws[1].to, 3u);
  EXPECT_EQ(draws[2].kind, 2);
  EXPECT_EQ(draws[2].side, 0);
  EXPECT_EQ(draws[2].text.size(), 64u);
  EXPECT_EQ(draws[2].from, 4u);
  EXPECT_EQ(draws[2].to, 4u);
  EXPECT_TRUE(std::isnan(draws[2].a) && std::isnan(draws[2].b));
  EXPECT_EQ(draws[3].kind, 3);
  EXPECT_EQ(draws[3].text, "unten");
}

std::string guest_failure_text(Guest& g) {
  wasm::MemoryView m = g.view();
  uint32_t n = std::min<uint32_t>(rd<uint32_t>(m, g.host.abi + 28), 256);
  return std::string(reinterpret_cast<const char*>(m.base + g.host.abi + 13608), n);
}

std::string guest_failure(const wasm::EnginePtr& e, const wasm::PreModule& pre, bool in_run) {
  auto g = start(e, pre);
  if (!g) return "no instance";
  auto init = g->inst.typed_func<void()>("kzx_init");
  auto r = init->call();
  if (in_run && r.ok()) {
    g->host.bars = 3;
    r = g->inst.typed_func<void()>("kzx_run")->call();
  }
  if (r.ok()) return "no failure";
  EXPECT_TRUE(r.error().is_trap());
  wasm::MemoryView m = g->view();
  uint32_t n = rd<uint32_t>(m, g->host.abi + 28);
  EXPECT_LE(n, 256u);
  return std::string(reinterpret_cast<const char*>(m.base + g->host.abi + 13608), n);
}

TEST_F(BuildModuleTest, RefusalsBecomeThePanicMessage) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  struct Case {
    std::string init, bar, msg;
  } cases[] = {
      {"c.int(\"x\", 50, 1, 10);", "", "Input: Default muss zwischen Min und Max liegen (Zeile 4)"},
      {"c.int(\"x\", 1, 1, 10); c.float(\"x\", 1.0, 0.0, 2.0);", "", "Input-Name doppelt (Zeile 4)"},
      {"c.int(\"\", 1, 1, 10);", "", "Input-Name: 1 bis 31 Bytes (Zeile 4)"},
      {"c.htf(\"1.5h\", |c| c.ema(Close, 5));", "", "Timeframe: Zahl und Einheit s, m, h oder d, z. B. \"4h\" (Zeile 4)"},
      {"c.htf(\"0h\", |c| c.ema(Close, 5));", "", "Timeframe: Zahl > 0 vor der Einheit, z. B. \"4h\" (Zeile 4)"},
      {"for _ in 0..17 { c.plot(\"p\"); }", "", "zu viele Plots (max. 16) (Zeile 4)"},
      {"for _ in 0..129 { c.sma(Close, 3); }", "", "zu viele Indikatoren (Zeile 4)"},
      {"", "if b.index() == 1 { panic!(); }", "explicit panic (Zeile 6)"},
      {"", "let v: Vec<u8> = Vec::new(); if b.index() == 2 { let _ = v[b.index() as usize]; }", ""},
      {"", "if b.index() == 1 { panic!(\"{}\", \"ö\".repeat(200)); }", ""},
  };
  std::vector<Result<PrelinkedBuild>> built(std::size(cases), err("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      std::string src = "pub struct T;\nimpl Strategy for T {\n    fn init(c: &mut Ctx) -> Self {\n        " +
                        cases[i].init + "\n        T }\n    fn on_bar(&mut self, b: &Bar, o: &mut Orders) { " +
                        cases[i].bar + " }\n}\nexport!(T);\n";
      built[i] = build(src);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(built[i].ok()) << i << ": " << built[i].error();
    std::string got = guest_failure(*engine_, *built[i]->pre, !c.bar.empty());
    if (i == 8) {
      EXPECT_EQ(got.rfind("index out of bounds", 0), 0u) << got;
    } else if (i == 9) {
      EXPECT_EQ(got.size(), 256u) << "cut to 256 bytes, here inside a character";
      EXPECT_EQ(got.substr(0, 4), "\xC3\xB6\xC3\xB6");
    } else {
      EXPECT_EQ(got, c.msg) << i;
    }
  }
}

// The ring is the smallest power of two holding the history, capped at 4,096 frames, also for
// histories so large that rounding them up would overflow.
TEST_F(BuildModuleTest, HistoryGivesTheRingLength) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  struct Case {
    const char* history;
    uint32_t ring_len;
  } cases[] = {{"", 64}, {"c.history(100);", 128}, {"c.history(5000);", 4096}, {"c.history(usize::MAX);", 4096}};
  std::vector<Result<PrelinkedBuild>> built(std::size(cases), err("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] {
      built[i] = build(std::string("pub struct T;\nimpl Strategy for T {\n    fn init(c: &mut Ctx) -> Self { ") +
                       cases[i].history + " T }\n    fn on_bar(&mut self, _b: &Bar, _o: &mut Orders) {}\n}\nexport!(T);\n");
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(built[i].ok()) << i << ": " << built[i].error();
    auto g = start(*engine_, *built[i]->pre);
    ASSERT_TRUE(g);
    auto r = g->inst.typed_func<void()>("kzx_init")->call();
    ASSERT_TRUE(r.ok()) << cases[i].history << ": " << guest_failure_text(*g);
    EXPECT_EQ(rd<uint32_t>(g->view(), g->host.abi + 20), cases[i].ring_len) << cases[i].history;
    EXPECT_EQ(rd<uint32_t>(g->view(), g->host.abi + 16), 12u);
  }
}

// Every template builds, declares the inputs of the template table, and runs its bar loop.
TEST_F(BuildModuleTest, AllTemplatesInstantiateAndRun) {
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  struct In {
    const char* name;
    double def, min, max;
  };
  const std::vector<std::vector<In>> want = {
      {{"fast", 12, 2, 200}, {"slow", 26, 5, 400}},
      {{"rsi", 14, 2, 100}, {"oversold", 30, 5, 50}, {"exit", 55, 40, 95}, {"stop_atr", 2, 0.5, 10}},
      {{"period", 20, 5, 200}, {"dev", 2, 0.5, 4}},
      {{"entry", 20, 5, 200}, {"exit", 10, 2, 100}},
      {{"fast", 12, 2, 50}, {"slow", 26, 5, 200}, {"signal", 9, 2, 50}, {"trend", 200, 20, 500}},
      {{"fast", 9, 2, 100}, {"slow", 21, 5, 300}, {"trend", 50, 5, 400}},
      {{"target_range", 1, 0.25, 5}, {"max_bars", 300, 10, 2000}},
      {{"target_range", 1, 0.25, 5}},
      {{"min_atr", 0.25, 0, 3}, {"trend", 100, 10, 500}, {"rr", 2, 0.5, 6}},
      {{"swing", 5, 1, 50}, {"rr", 2, 0.5, 6}},
      {{"swing", 5, 1, 50}, {"equal_atr", 0, 0, 1}, {"rr", 2, 0.5, 6}},
      {{"range_min", 30, 5, 120}},
      {{"fast", 12, 2, 100}, {"slow", 34, 5, 300}, {"stop_atr", 2, 0.5, 6}, {"trail_atr", 2.5, 0.5, 8}},
  };
  auto ts = strategy_templates();
  ASSERT_EQ(ts.size(), want.size());
  std::vector<Result<PrelinkedBuild>> built(ts.size(), err("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ts.size(); ++i)
    threads.emplace_back([&, i] { built[i] = build(std::string(ts[i].source), std::string(ts[i].file)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ts.size(); ++i) {
    std::string name(ts[i].file);
    ASSERT_TRUE(built[i].ok()) << name << ": " << built[i].error();
    auto g = start(*engine_, *built[i]->pre);
    ASSERT_TRUE(g) << name;
    auto ir = g->inst.typed_func<void()>("kzx_init")->call();
    ASSERT_TRUE(ir.ok()) << name << ": " << ir.error().message;
    wasm::MemoryView m = g->view();
    uint32_t A = g->host.abi;
    ASSERT_EQ(rd<uint32_t>(m, A + 4), want[i].size()) << name;
    for (size_t k = 0; k < want[i].size(); ++k) {
      uint64_t r = A + 2600 + 64 * k;
      EXPECT_EQ(rd_name(m, r), want[i][k].name) << name;
      EXPECT_EQ(rd<double>(m, r + 40), want[i][k].def) << name << " " << want[i][k].name;
      EXPECT_EQ(rd<double>(m, r + 48), want[i][k].min) << name << " " << want[i][k].name;
      EXPECT_EQ(rd<double>(m, r + 56), want[i][k].max) << name << " " << want[i][k].name;
    }
    if (name == "trail_scale_out.rs") {
      EXPECT_EQ(rd<uint32_t>(m, A + 13880), 1u);
      EXPECT_EQ(rd_name(m, A + 13888), "Trail-Stop");
    }
    g->host.bars = 400;
    g->host.wave = true;
    g->store.set_fuel(10'000'000);
    auto rr = g->inst.typed_func<void()>("kzx_run")->call();
    ASSERT_TRUE(rr.ok()) << name << ": " << rr.error().message << " msg=" << guest_failure_text(*g);
    EXPECT_TRUE(g->host.done) << name;
    size_t n = 0;
    for (auto& bar : g->host.intents)
      for (auto& x : bar) {
        EXPECT_TRUE(x.action >= 1 && x.action <= 10) << name;
        ++n;
      }
    if (name == "ema_cross.rs" || name == "bollinger_breakout.rs" || name == "trail_scale_out.rs") {
      EXPECT_GT(n, 0u) << name << " trades on a wave";
    }
  }
}

TEST_F(BuildModuleTest, CacheServesCwasmThenWasmThenCompiler) {
  fs::path empty = temp_dir("nothing");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string src = std::string(strategy_templates()[0].source) + "// cwasm " + std::to_string(::getpid()) + "\n";
  std::string key;
  {
    EnvVar home("CARGO_HOME", real_cargo_home().string());
    auto first = build(src);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->compiled_now);
    EXPECT_FALSE(first->from_cwasm);
    key = first->key;
  }
  fs::path cw = cache / (key + ".cwasm"), w = cache / (key + ".wasm");
  ASSERT_TRUE(fs::exists(cw) && fs::exists(w));
  EnvVar home("CARGO_HOME", empty.string());
  EnvVar path("PATH", empty.string());
  auto hit = build(src);
  ASSERT_TRUE(hit.ok()) << hit.error();
  EXPECT_TRUE(hit->from_cwasm);
  // Without the .cwasm (or with a damaged one) the .wasm serves, no compiler needed.
  for (bool remove : {true, false}) {
    if (remove) fs::remove(cw);
    else write_text(cw, "garbage");
    auto r = build(src);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->from_cwasm);
    EXPECT_FALSE(r->compiled_now);
    auto again = build(src);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->from_cwasm) << "the .cwasm was written again";
  }
  auto names = [&] {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(cache)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{key + ".cwasm", key + ".wasm"}));
  // A module the runtime refuses is built again once, with the compiler.
  fs::remove(cw);
  write_text(w, std::string("\0asm\1\0\0\0\x01\x04\x01\x60\x00", 13));
  auto no_compiler = build(src);
  ASSERT_FALSE(no_compiler.ok());
  EXPECT_EQ(no_compiler.error(), "rustc nicht startbar: Datei oder Verzeichnis nicht gefunden (os error 2)");
  {
    EnvVar real("CARGO_HOME", real_cargo_home().string());
    EnvVar real_path("PATH", old_path);
    auto rebuilt = build(src);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(rebuilt->compiled_now);
  }
}

TEST_F(BuildModuleTest, ForeignImportsAreRefusedAndStayCached) {
  if (std::system("wat2wasm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no wat2wasm";
  EnvVar home("CARGO_HOME", real_cargo_home().string());
  std::string src = std::string(PROBE) + "// import\n";
  auto version = rustc_version_text();
  ASSERT_TRUE(version.ok());
  std::string key = build_cache_key(sdk_text(), src, *version);
  fs::path wat = cache / "m.wat";
  write_text(wat, "(module (import \"env\" \"f\" (func)) (memory (export \"memory\") 1))");
  ASSERT_EQ(std::system(("wat2wasm " + wat.string() + " -o " + (cache / (key + ".wasm")).string()).c_str()), 0);
  fs::remove(wat);
  for (int round = 0; round < 2; ++round) {
    auto r = build(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Modul abgelehnt (nur `kzx.next` darf importiert werden): ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::exists(cache / (key + ".wasm")));
    EXPECT_TRUE(fs::exists(cache / (key + ".cwasm")));
  }
}

}  // namespace
}  // namespace qb
