#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "wasm/engine.h"
#include "wasm/tests/wat_helper.h"

using namespace qb::wasm;

namespace {

struct Guest {
  EnginePtr engine;
  std::unique_ptr<Store> store;
  InstanceRef inst;
};

Guest& guest() {
  static Guest g = [] {
    Guest g;
    std::string src = std::string(std::getenv("QB_SOURCE_DIR") ? std::getenv("QB_SOURCE_DIR") : ".") +
                      "/wasm/tests/rust/guest.rs";
    auto text = qb::wasm::testing::read_all(src);
    auto bytes = qb::wasm::testing::rust_wasm(std::string(text.begin(), text.end()), "guest");
    EngineSettings s;
    s.pool_instances = 2;
    g.engine = *Engine::create(s);
    auto m = Module::compile(g.engine, bytes.data(), bytes.size());
    if (!m.ok()) throw std::runtime_error(m.error());
    // the module round-trips through its serialised form first
    auto ser = m->serialize();
    auto m2 = Module::deserialize(g.engine, ser.data(), ser.size());
    if (!m2.ok()) throw std::runtime_error(m2.error());
    Linker l(g.engine);
    if (!l.func_wrap("env", "host_add", [](Caller&, int32_t a, int32_t b) -> int32_t { return a + b; }).ok())
      throw std::runtime_error("define");
    auto pre = l.prelink(*m2);
    if (!pre.ok()) throw std::runtime_error(pre.error());
    static PreModule keep = *pre;
    g.store = std::make_unique<Store>(g.engine);
    g.store->set_fuel(1'000'000'000);
    auto inst = g.store->instantiate(keep);
    if (!inst.ok()) throw std::runtime_error(inst.error().message);
    g.inst = *inst;
    return g;
  }();
  g.store->set_fuel(4'000'000'000);
  return g;
}

}  // namespace

TEST(WasmRust, ResultsMatchNativeCode) {
  auto& g = guest();
  auto fib = *g.inst.typed_func<uint64_t(uint32_t)>("fib");
  EXPECT_EQ(*fib.call(90), 2880067194370816120ull);

  double want = 0;
  for (uint32_t i = 0; i < 100000; ++i) want += std::sqrt((double)i) * 1.5 - (double)i / 7.0;
  auto ss = *g.inst.typed_func<double(uint32_t)>("sum_sqrt");
  EXPECT_EQ(*ss.call(100000), want);

  auto primes = *g.inst.typed_func<uint32_t(uint32_t)>("primes");
  EXPECT_EQ(*primes.call(1000000), 78498u);

  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < 50000; ++i) v.push_back((i * 2654435761ull) % 1000003);
  std::sort(v.begin(), v.end());
  uint64_t acc = 0;
  for (size_t i = 0; i < v.size(); ++i) acc = acc * 31 + (v[i] ^ i);
  auto sc = *g.inst.typed_func<uint64_t(uint32_t)>("sort_checksum");
  EXPECT_EQ(*sc.call(50000), acc);

  auto fl = *g.inst.typed_func<uint32_t(double)>("fmt_len");
  EXPECT_EQ(*fl.call(3.14159), std::string("3.142|3|3.14159e0").size());

  auto ch = *g.inst.typed_func<int32_t(int32_t)>("call_host");
  EXPECT_EQ(*ch.call(1000), 499500);

  auto ack = *g.inst.typed_func<uint64_t(uint32_t, uint32_t)>("ackermann");
  EXPECT_EQ(*ack.call(2, 300), 603u);

  auto fb = *g.inst.typed_func<uint64_t(double)>("float_bits");
  auto r = fb.call(2.5);
  ASSERT_TRUE(r.ok());
}

TEST(WasmRust, PanicsAndRunawayRecursionTrap) {
  auto& g = guest();
  auto div = *g.inst.typed_func<int32_t(int32_t, int32_t)>("div");
  EXPECT_EQ(*div.call(7, 2), 3);
  auto r = div.call(1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().trap, TrapCode::Unreachable);
  EXPECT_EQ(r.error().message, "wasm `unreachable` instruction executed");
  auto depth = *g.inst.typed_func<uint32_t(uint32_t)>("depth");
  EXPECT_EQ(*depth.call(3), 13u);
  auto deep = depth.call(10'000'000);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().trap, TrapCode::StackOverflow);
  g.store->set_fuel(1000);
  auto fuel = *g.inst.typed_func<uint32_t(uint32_t)>("primes");
  auto f = fuel.call(1000000);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().out_of_fuel());
  // still usable after every kind of failure
  g.store->set_fuel(1'000'000);
  EXPECT_EQ(*div.call(9, 3), 3);
}
