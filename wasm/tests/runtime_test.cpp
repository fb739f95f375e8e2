#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "wasm/engine.h"
#include "wasm/internal.h"
#include "wasm/native.h"
#include "wasm/native_guard.h"
#include "wasm/tests/clobber.h"
#include "wasm/tests/wat_helper.h"

using namespace qb::wasm;
using qb::wasm::testing::wat;

namespace {

// wasm_runtime_native runs these tests again with QB_WASM_TEST_TIER=native.
EngineSettings::Tier test_tier() {
  const char* t = std::getenv("QB_WASM_TEST_TIER");
  return t && std::string(t) == "native" ? EngineSettings::Tier::Native : EngineSettings::Tier::Interpreter;
}

EnginePtr make_engine(uint32_t pool = 0, uint32_t wait_ms = 0) {
  EngineSettings s;
  s.tier = test_tier();
  s.pool_instances = pool;
  s.pool_wait_ms = wait_ms;
  auto e = Engine::create(s);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
  return *e;
}

Module compile(const EnginePtr& e, const std::string& text) {
  auto b = wat(text);
  auto m = Module::compile(e, b.data(), b.size());
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return *m;
}

PreModule prelink(const Linker& l, const Module& m) {
  auto p = l.prelink(m);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return *p;
}

// What one call left behind, compared between the tiers.
struct TierOutcome {
  bool ok = false;
  int32_t value = 0;
  std::string message;
  int32_t depth = 0;
  uint64_t fuel = 0;
  bool operator==(const TierOutcome&) const = default;
};

// 5 fuel units per iteration: local.get, i32.const, i32.sub, local.tee, br_if (loop/end are free)
const char* SPIN = R"((module
  (func (export "spin") (param i32)
    (loop $l (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))
))";

}  // namespace

// 14 per iteration: the address computation and the load are fused into one instruction, the
// fuel still counts every operator
const char* WALK = R"((module (memory 1)
  (func (export "spin") (param i32) (local $s i32)
    (loop $l
      (local.set $s (i32.add (local.get $s) (i32.load (i32.add (local.get 0) (i32.shl (local.get 0) (i32.const 2))))))
      (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))
))";

// Forward branches, if and else: the run after each join is paid on every edge into it.
// Per iteration with x = the counter: 4 + (x even ? 4 : 0) + 4 + 2 + 5
const char* BRANCHY = R"((module
  (func (export "spin") (param i32) (local $s i32)
    (loop $l
      (block $b
        (br_if $b (i32.and (local.get 0) (i32.const 1)))
        (local.set $s (i32.add (local.get $s) (i32.const 3))))
      (if (i32.gt_u (local.get 0) (i32.const 5))
        (then (local.set $s (i32.const 1)))
        (else (local.set $s (i32.const 2)) (nop)))
      (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1))))))
))";

TEST(WasmFuel, ExactBudget) {
  using Cost = int (*)(int);
  const std::pair<const char*, Cost> cases[] = {
      {SPIN, [](int n) { return 5 * n; }},
      {WALK, [](int n) { return 14 * n; }},
      {BRANCHY, [](int n) { return 15 * n + 4 * (n / 2); }},
  };
  for (auto [text, cost] : cases) {
    auto e = make_engine();
    Linker l(e);
    auto pre = prelink(l, compile(e, text));
    Store s(e);
    auto inst = s.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    auto spin = inst->typed_func<void(int32_t)>("spin");
    ASSERT_TRUE(spin.ok());
    for (int n : {1, 7, 1000}) {
      s.set_fuel(cost(n));
      EXPECT_TRUE(spin->call(n).ok()) << n;
      EXPECT_EQ(s.fuel(), 0u);
      s.set_fuel(cost(n) - 1);
      auto r = spin->call(n);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().out_of_fuel());
      EXPECT_EQ(r.error().message, "all fuel consumed by WebAssembly");
      s.set_fuel(cost(n) + 3);
      EXPECT_TRUE(spin->call(n).ok());
      EXPECT_EQ(s.fuel(), 3u);
    }
  }
}

TEST(WasmFuel, EndlessLoopTrapsAndStoreStaysUsable) {
  auto e = make_engine();
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory (export "memory") 1)
    (func (export "forever") (loop $l (br $l)))
    (func (export "rec") (call 1))
    (func (export "one") (result i32) (i32.const 1))))"));
  Store s(e);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  s.set_fuel(1'000'000);
  auto r = inst->typed_func<void()>("forever")->call();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().trap, TrapCode::OutOfFuel);
  s.set_fuel(1'000'000'000);
  auto r2 = inst->typed_func<void()>("rec")->call();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().trap, TrapCode::StackOverflow);
  EXPECT_EQ(r2.error().message, "call stack exhausted");
  s.set_fuel(10);
  auto one = inst->typed_func<int32_t()>("one")->call();
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_TRUE(inst->memory("memory").ok());
}

TEST(WasmFuel, HostRefillIsReadBack) {
  auto e = make_engine();
  Linker l(e);
  int64_t refill = 0;
  int calls = 0;
  ASSERT_TRUE(l.func_wrap("kzx", "next", [&](Caller& c) -> int32_t {
    calls++;
    c.set_fuel((uint64_t)refill);
    return 1;
  }).ok());
  // per call: call 1, then drop/const... costs after the call: i32.const 1 + i32.add... see body
  auto pre = prelink(l, compile(e, R"((module
    (import "kzx" "next" (func $next (result i32)))
    (func (export "bars") (param i32) (result i32) (local i32)
      (loop $l
        (local.set 1 (i32.add (local.get 1) (call $next)))
        (br_if $l (i32.lt_u (local.get 1) (local.get 0))))
      (local.get 1))
    (func (export "after") (result i32) (drop (call $next)) (i32.const 5))))"));
  Store s(e);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  auto bars = inst->typed_func<int32_t(int32_t)>("bars");
  ASSERT_TRUE(bars.ok());
  // each iteration needs 8 units; 10 units per refill is enough for ever
  refill = 10;
  s.set_fuel(10);
  auto r = bars->call(10000);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 10000);
  EXPECT_EQ(calls, 10000);
  // the host may also take all fuel away: the next operator traps
  refill = 0;
  s.set_fuel(100);
  auto after = inst->typed_func<int32_t()>("after");
  auto r2 = after->call();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().out_of_fuel());
  refill = 1;  // exactly the one i32.const after the call
  s.set_fuel(1);  // the call itself
  auto r3 = after->call();
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(*r3, 5);
  EXPECT_EQ(s.fuel(), 0u);
}

TEST(WasmHost, ExceptionIsInternalFailureNotTrap) {
  auto e = make_engine();
  Linker l(e);
  bool do_throw = true;
  ASSERT_TRUE(l.func_wrap("kzx", "next", [&](Caller&) -> int32_t {
    if (do_throw) throw std::runtime_error("boom");
    return 3;
  }).ok());
  auto pre = prelink(l, compile(e, R"((module (import "kzx" "next" (func $n (result i32)))
    (func $deep (param i32) (result i32)
      (if (result i32) (local.get 0) (then (call $deep (i32.sub (local.get 0) (i32.const 1)))) (else (call $n))))
    (func (export "run") (result i32) (call $deep (i32.const 50)))))"));
  Store s(e);
  s.set_fuel(1000000);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  auto run = inst->typed_func<int32_t()>("run");
  auto r = run->call();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is_trap());
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);
  do_throw = false;
  auto r2 = run->call();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, 3);
}

TEST(WasmHost, CallerSeesUserDataAndMemory) {
  auto e = make_engine(2);
  Linker l(e);
  struct State {
    int bars = 0;
    uint8_t* base = nullptr;
  };
  ASSERT_TRUE(l.func_wrap("kzx", "next", [](Caller& c) -> int32_t {
    auto* st = (State*)c.user_data();
    st->bars++;
    MemoryView m = c.memory();
    st->base = m.base;
    if (m.size < 65536) return -1;
    m.base[100] = (uint8_t)st->bars;  // host writes into guest memory
    return st->bars;
  }).ok());
  auto pre = prelink(l, compile(e, R"((module (import "kzx" "next" (func $n (result i32)))
    (memory (export "memory") 1)
    (func (export "step") (result i32) (drop (call $n)) (i32.load8_u (i32.const 100)))))"));
  State st;
  Store s(e, &st);
  s.set_fuel(1000);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  auto step = inst->typed_func<int32_t()>("step");
  EXPECT_EQ(*step->call(), 1);
  EXPECT_EQ(*step->call(), 2);
  EXPECT_EQ(st.base, inst->memory("memory")->base());
}

TEST(WasmLink, PrelinkRefusesBadImports) {
  auto e = make_engine();
  Linker l(e);
  ASSERT_TRUE(l.func_wrap("kzx", "next", [](Caller&) -> int32_t { return 0; }).ok());
  EXPECT_FALSE(l.func_wrap("kzx", "next", [](Caller&) -> int32_t { return 0; }).ok());
  struct Case {
    const char* text;
    const char* msg;
  } cases[] = {
      {R"((module (import "kzx" "other" (func))))", "unknown import"},
      {R"((module (import "env" "next" (func (result i32)))))", "unknown import"},
      {R"((module (import "kzx" "next" (func (result i64)))))", "incompatible import type"},
      {R"((module (import "kzx" "next" (func (param i32) (result i32)))))", "incompatible import type"},
      {R"((module (import "kzx" "mem" (memory 1))))", "only host functions"},
      {R"((module (import "kzx" "t" (table 1 funcref))))", "only host functions"},
      {R"((module (import "kzx" "g" (global i32))))", "only host functions"},
  };
  for (auto& c : cases) {
    auto p = l.prelink(compile(e, c.text));
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_NE(p.error().find(c.msg), std::string::npos) << p.error();
  }
  // a module of another engine
  auto e2 = make_engine();
  EXPECT_FALSE(l.prelink(compile(e2, "(module)")).ok());
}

TEST(WasmLink, TypedExportLookup) {
  auto e = make_engine();
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory (export "memory") 1)
    (func (export "abi") (result i32) (i32.const 8))
    (func (export "init"))
    (global (export "g") i32 (i32.const 1))))"));
  Store s(e);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  EXPECT_TRUE(inst->memory("memory").ok());
  EXPECT_FALSE(inst->memory("abi").ok());
  EXPECT_FALSE(inst->memory("nope").ok());
  EXPECT_TRUE(inst->typed_func<int32_t()>("abi").ok());
  EXPECT_FALSE(inst->typed_func<int64_t()>("abi").ok());
  EXPECT_FALSE(inst->typed_func<void(int32_t)>("init").ok());
  EXPECT_TRUE(inst->typed_func<void()>("init").ok());
  EXPECT_FALSE(inst->typed_func<void()>("memory").ok());
  EXPECT_FALSE(inst->typed_func<void()>("g").ok());
  EXPECT_FALSE(inst->typed_func<void()>("missing").ok());
}

namespace {
struct CapLimiter : ResourceLimiter {
  bool mem_hit = false;
  int asked = 0;
  bool memory_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override {
    asked++;
    if (desired > (32u << 20)) {
      mem_hit = true;
      return false;
    }
    return true;
  }
  bool table_growing(uint64_t, uint64_t desired, std::optional<uint64_t>) override { return desired <= 100000; }
};
}  // namespace

TEST(WasmLimits, LimiterDecidesEveryGrowthAndMemoryNeverMoves) {
  auto e = make_engine(4);
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory (export "memory") 1)
    (table 1 funcref)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "tgrow") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))
    (func (export "poke") (param i32) (i32.store8 (local.get 0) (i32.const 7)))))"));
  CapLimiter lim;
  Store s(e);
  s.set_limiter(&lim);
  s.set_fuel(1000000);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(lim.asked, 1);  // the initial size
  auto mem = *inst->memory("memory");
  uint8_t* base = mem.base();
  auto grow = *inst->typed_func<int32_t(int32_t)>("grow");
  EXPECT_EQ(*grow.call(511), 1);  // to exactly 32 MiB
  EXPECT_EQ(mem.size(), 32u << 20);
  EXPECT_FALSE(lim.mem_hit);
  EXPECT_TRUE(inst->typed_func<void(int32_t)>("poke")->call((32 << 20) - 1).ok());
  EXPECT_EQ(*grow.call(1), -1);
  EXPECT_TRUE(lim.mem_hit);
  EXPECT_EQ(mem.base(), base);
  EXPECT_EQ(mem.size(), 32u << 20);
  auto tgrow = *inst->typed_func<int32_t(int32_t)>("tgrow");
  EXPECT_EQ(*tgrow.call(100), 1);
  EXPECT_EQ(*tgrow.call(200000), -1);
}

TEST(WasmLimits, LimiterCanRefuseTheInitialMemory) {
  auto e = make_engine(2);
  Linker l(e);
  auto pre = prelink(l, compile(e, "(module (memory 600))"));
  CapLimiter lim;
  Store s(e);
  s.set_limiter(&lim);
  auto inst = s.instantiate(pre);
  EXPECT_FALSE(inst.ok());
  EXPECT_TRUE(lim.mem_hit);
  EXPECT_EQ(e->pool_in_use(), 0u);
}

TEST(WasmPool, ExhaustionReleaseAndZeroedReuse) {
  auto e = make_engine(2);
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory (export "memory") 1 8)
    (func (export "dirty") (drop (memory.grow (i32.const 3))) (i32.store (i32.const 200000) (i32.const -1)))
    (func (export "peek") (result i32) (drop (memory.grow (i32.const 3))) (i32.load (i32.const 200000)))))"));
  auto bad = prelink(l, compile(e, R"((module (memory 1) (func $s (unreachable)) (start $s)))"));
  {
    Store a(e), b(e), c(e);
    a.set_fuel(100);
    b.set_fuel(100);
    auto ia = a.instantiate(pre);
    auto ib = b.instantiate(pre);
    ASSERT_TRUE(ia.ok() && ib.ok());
    EXPECT_EQ(e->pool_in_use(), 2u);
    auto ic = c.instantiate(pre);
    ASSERT_FALSE(ic.ok());
    EXPECT_NE(ic.error().message.find("instance pool exhausted"), std::string::npos);
    EXPECT_TRUE(ia->typed_func<void()>("dirty")->call().ok());
  }
  EXPECT_EQ(e->pool_in_use(), 0u);
  // a failing start function gives its slot back
  for (int i = 0; i < 5; ++i) {
    Store s(e);
    s.set_fuel(100);
    auto r = s.instantiate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().trap, TrapCode::Unreachable);
    EXPECT_EQ(e->pool_in_use(), 0u);
  }
  // reused slots read as zero
  for (int i = 0; i < 2; ++i) {
    Store s(e);
    s.set_fuel(100);
    auto inst = s.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(*inst->typed_func<int32_t()>("peek")->call(), 0);
  }
}

TEST(WasmPool, DataSegmentPagesAreZeroedInPlaceOnReuse) {
  // pages holding data segments stay mapped between instances: whatever the guest wrote there
  // (or next to them) must be gone, only the segment bytes come back
  auto e = make_engine(1);
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory 2)
    (data (i32.const 4000) "abcd") (data (i32.const 70000) "xy")
    (func (export "dirty")
      (i32.store (i32.const 4000) (i32.const -1)) (i32.store (i32.const 4092) (i32.const -1))
      (i32.store (i32.const 100) (i32.const -1)) (i32.store (i32.const 8000) (i32.const -1))
      (i32.store (i32.const 70004) (i32.const -1)) (i32.store (i32.const 131068) (i32.const -1)))
    (func (export "sum") (result i32) (local $a i32) (local $s i32)
      (loop $l
        (local.set $s (i32.add (local.get $s) (i32.load8_u (local.get $a))))
        (br_if $l (i32.ne (local.tee $a (i32.add (local.get $a) (i32.const 1))) (i32.const 131072))))
      (local.get $s))))"));
  const int32_t segs = 'a' + 'b' + 'c' + 'd' + 'x' + 'y';
  for (int i = 0; i < 3; ++i) {
    Store s(e);
    s.set_fuel(10'000'000);
    auto inst = s.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    EXPECT_EQ(*inst->typed_func<int32_t()>("sum")->call(), segs) << "round " << i;
    EXPECT_TRUE(inst->typed_func<void()>("dirty")->call().ok());
  }
}

// One slot, taken by instance after instance of two modules: each finds exactly its size open,
// zero bytes but for its own data segments, whatever the instances before it wrote, grew to
// (across the part of a slot kept mapped and the part given back) or left between far pages;
// and what it grows reads as zero too.
TEST(WasmPool, AReusedSlotHoldsOnlyTheNewInstancesDataWhateverTheLastOneWrote) {
  constexpr uint64_t P = 65536;
  // each on a fresh slot, whose first instance writes without reading first, so that the pages
  // it touched lie apart (a read maps every page it reads)
  for (const bool small_first : {true, false}) {
    SCOPED_TRACE(small_first ? "small first" : "large first");
    auto e = make_engine(1);
    Linker l(e);
    // small: 2 pages, grows to 80 (5 MiB); large: starts at 40 pages (2.5 MiB)
    const char* body = R"(
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "put") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
    (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0))))";
    auto small = prelink(l, compile(e, std::string(R"((module (memory (export "memory") 2 80)
    (data (i32.const 4000) "abcd") (data (i32.const 70000) "xy"))") +
                                           body + ")"));
    auto large = prelink(l, compile(e, std::string(R"((module (memory (export "memory") 40 80)
    (data (i32.const 2100000) "LARGE"))") + body +
                                           ")"));
    struct Seg {
      uint64_t at;
      std::string bytes;
    };
    struct Kind {
      const PreModule* pre;
      uint32_t pages;
      std::vector<Seg> segs;
    };
    const Kind kinds[] = {{&small, 2, {{4000, "abcd"}, {70000, "xy"}}}, {&large, 40, {{2100000, "LARGE"}}}};
    // what the memory must read: the segments' bytes, zero everywhere else, up to `bytes`
    auto check = [&](const Kind& k, const uint8_t* base, uint64_t bytes, int round) {
      std::vector<uint8_t> want(bytes, 0);
      for (const Seg& g : k.segs) std::memcpy(want.data() + g.at, g.bytes.data(), g.bytes.size());
      const uint8_t* got = base;
      uint64_t bad = 0, first_bad = bytes;
      for (uint64_t i = 0; i < bytes; ++i)
        if (got[i] != want[i]) {
          ++bad;
          first_bad = std::min(first_bad, i);
        }
      EXPECT_EQ(bad, 0u) << "round " << round << ": first wrong byte at " << first_bad;
    };
    // rounds of small and large in the order small, small, large, small, large, large, small
    const int order[] = {0, 0, 1, 0, 1, 1, 0};
    for (int round = 0; round < int(std::size(order)); ++round) {
      const Kind& k = kinds[small_first ? order[round] : 1 - order[round]];
      const bool blind = round == 0;
      Store s(e);
      s.set_fuel(1'000'000);
      auto inst = s.instantiate(*k.pre);
      ASSERT_TRUE(inst.ok()) << inst.error().message;
      Memory mem = *inst->memory("memory");
      ASSERT_EQ(mem.size(), k.pages * P) << "round " << round;
      if (!blind) check(k, mem.base(), mem.size(), round);
      // what the last instance grew to is closed again: a trap, not a stale byte
      auto peek = inst->typed_func<int32_t(int32_t)>("peek");
      auto past = peek->call(int32_t(k.pages * P));
      ASSERT_FALSE(past.ok()) << "round " << round;
      EXPECT_EQ(past.error().trap, TrapCode::MemoryOutOfBounds);
      // grown to 80 pages, the new part reads as zero as well
      EXPECT_EQ(*inst->typed_func<int32_t(int32_t)>("grow")->call(int32_t(80 - k.pages)), int32_t(k.pages));
      if (!blind) check(k, mem.base(), 80 * P, round);
      // scribbles on pages far apart, different ones each round: the first and last byte, both
      // sides of every segment, the old end, around 2 MiB and 4 MiB, one page in every 37
      auto put = inst->typed_func<void(int32_t, int32_t)>("put");
      std::vector<uint64_t> at{0,           80 * P - 1,     3999,     4004,    69999,          70002,   k.pages * P - 1,
                               k.pages * P, (2u << 20) - 1, 2u << 20, 2100000, (4u << 20) - 1, 4u << 20};
      for (uint64_t a = uint64_t(round) * 4096 + 123; a < 80 * P; a += 37 * 4096) at.push_back(a);
      for (uint64_t a : at) ASSERT_TRUE(put->call(int32_t(a), 0x5a + round).ok()) << a;
    }
  }
}

// The protection of the page holding p, as /proc/self/maps shows it ("rw-p", "---p"; "" when
// nothing is mapped there).
std::string protection_at(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto a = (uintptr_t)p;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> lo >> dash >> hi >> perms;
    if (a >= lo && a < hi) return perms;
  }
  return "";
}

TEST(WasmPool, OnlyTheCurrentSizeIsAccessibleAndSlotsHaveGuardGaps) {
  constexpr uint64_t P = 65536, GIB = 1ull << 30;
  const char* mod = R"((module (memory (export "memory") 1 16)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))";
  for (uint32_t pool : {2u, 0u}) {
    SCOPED_TRACE(pool ? "pool" : "own mapping");
    auto e = make_engine(pool);
    Linker l(e);
    auto pre = prelink(l, compile(e, mod));
    {
      Store a(e), b(e);
      a.set_fuel(100);
      b.set_fuel(100);
      auto ia = a.instantiate(pre);
      auto ib = b.instantiate(pre);
      ASSERT_TRUE(ia.ok() && ib.ok());
      uint8_t* ba = ia->raw()->mem0->base;
      uint8_t* bb = ib->raw()->mem0->base;
      EXPECT_EQ(protection_at(ba), "rw-p");
      EXPECT_EQ(protection_at(ba + P - 1), "rw-p");
      // past the size, up to the farthest address plus offset a guest access can form
      for (uint64_t off : {P, 2 * P, uint64_t(32) << 20, 4 * GIB, 8 * GIB}) EXPECT_EQ(protection_at(ba + off), "---p") << off;
      // the other memory lies beyond all of that
      uint64_t apart = bb > ba ? (uint64_t)(bb - ba) : (uint64_t)(ba - bb);
      EXPECT_GT(apart, 8 * GIB);
      EXPECT_EQ(*ia->typed_func<int32_t(int32_t)>("grow")->call(2), 1);
      EXPECT_EQ(protection_at(ba + 3 * P - 1), "rw-p");
      EXPECT_EQ(protection_at(ba + 3 * P), "---p");
      EXPECT_EQ(protection_at(bb + P), "---p");
      EXPECT_EQ(*ib->typed_func<int32_t(int32_t)>("grow")->call(2), 1);
      // a write past the size faults instead of landing anywhere
      EXPECT_DEATH({ *(volatile uint8_t*)(ba + 3 * P) = 1; }, "");
    }
    if (!pool) continue;
    // a slot taken again opens only the new memory's size, not what the last one grew to (both
    // grew)
    Store c(e);
    c.set_fuel(100);
    auto ic = c.instantiate(pre);
    ASSERT_TRUE(ic.ok());
    uint8_t* bc = ic->raw()->mem0->base;
    EXPECT_EQ(protection_at(bc + P - 1), "rw-p");
    EXPECT_EQ(protection_at(bc + P), "---p");
    EXPECT_EQ(protection_at(bc + 2 * P), "---p");
  }
}

// Instance after instance in one slot, each growing by a page as a strategy's heap does: the
// next memory starts where the open part ends (its base moves up instead of the grown page being
// closed again) and, after some rounds, at the slot's start again. In every round the memory
// reads as zero but for its segment, the byte at its size traps and is no mapped memory, and so
// do the guard's farthest reaches; the base stays inside the slot.
TEST(WasmPool, GrowingInstancesInOneSlotKeepSizeZeroAndGuards) {
  constexpr uint64_t P = 65536, GIB = 1ull << 30;
  auto e = make_engine(1);
  Linker l(e);
  auto pre = prelink(l, compile(e, R"((module (memory (export "memory") 3 8)
    (data (i32.const 70000) "seg")
    (func (export "grow") (result i32) (memory.grow (i32.const 1)))
    (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0)))
    (func (export "fill") (param i32) (local $a i32)
      (loop $l
        (i32.store8 (local.get $a) (i32.const 0x77))
        (br_if $l (i32.lt_u (local.tee $a (i32.add (local.get $a) (i32.const 509))) (local.get 0)))))))"));
  std::set<uintptr_t> bases;
  uintptr_t first = 0, lowest = UINTPTR_MAX, highest = 0;
  int at_first = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Store s(e);
    s.set_fuel(10'000'000);
    auto inst = s.instantiate(pre);
    ASSERT_TRUE(inst.ok()) << inst.error().message;
    Memory mem = *inst->memory("memory");
    ASSERT_EQ(mem.size(), 3 * P);
    const uint8_t* base = mem.base();
    bases.insert(uintptr_t(base));
    if (round == 0) first = uintptr_t(base);
    at_first += uintptr_t(base) == first;
    lowest = std::min(lowest, uintptr_t(base));
    highest = std::max(highest, uintptr_t(base));
    uint64_t bad = 0;
    for (uint64_t i = 0; i < 3 * P; ++i) {
      const uint8_t want = i >= 70000 && i < 70003 ? uint8_t("seg"[i - 70000]) : 0;
      bad += base[i] != want;
    }
    EXPECT_EQ(bad, 0u);
    auto peek = inst->typed_func<int32_t(int32_t)>("peek");
    auto past = peek->call(int32_t(3 * P));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().trap, TrapCode::MemoryOutOfBounds);
    EXPECT_EQ(protection_at(base + 3 * P), "---p");
    EXPECT_EQ(protection_at(base + 8 * GIB), "---p");
    EXPECT_EQ(*inst->typed_func<int32_t()>("grow")->call(), 3);
    EXPECT_EQ(*peek->call(int32_t(4 * P - 1)), 0);
    EXPECT_EQ(protection_at(base + 4 * P), "---p");
    // dirty the whole grown memory for the next round
    ASSERT_TRUE(inst->typed_func<void(int32_t)>("fill")->call(int32_t(4 * P)).ok());
  }
  // the base moved up and came back to the slot's start: both ways were taken
  EXPECT_GT(bases.size(), 2u);
  EXPECT_GE(at_first, 2);
  EXPECT_EQ(lowest, first);
  EXPECT_LE(highest - lowest, uintptr_t(4) << 20);
}

// Compiled code leaves the bounds check to the guard region: a fault there is the interpreter's
// trap (text, fuel and the stores before it), on many threads at once, in pool slots side by side.
TEST(WasmTiers, GuardFaultsAreTrapsOnEveryThread) {
  const char* mod = R"((module (memory (export "memory") 1 2)
    (func (export "run") (param i32) (result i32) (local $i i32)
      (loop $l
        (i32.store (i32.shl (local.get $i) (i32.const 2)) (local.get $i))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get 0))))
      (i32.load offset=8 (i32.shl (local.get 0) (i32.const 2))))))";
  struct Outcome {
    bool ok;
    int32_t value;
    std::string message;
    uint64_t fuel;
    uint32_t last;  // the last word stored below the end
    bool operator==(const Outcome&) const = default;
  };
  auto run = [&](const EnginePtr& e, const PreModule& pre, int32_t n) {
    Store s(e);
    s.set_fuel(1'000'000);
    auto inst = s.instantiate(pre);
    EXPECT_TRUE(inst.ok());
    auto r = inst->typed_func<int32_t(int32_t)>("run")->call(n);
    uint32_t last = 0;
    std::memcpy(&last, inst->raw()->mem0->base + 65532, 4);
    return Outcome{r.ok(), r.ok() ? *r : 0, r.ok() ? "" : r.error().message, s.fuel(), last};
  };
  EngineSettings is;
  is.tier = EngineSettings::Tier::Interpreter;
  auto ie = *Engine::create(is);
  Linker il(ie);
  auto ipre = prelink(il, compile(ie, mod));
  EngineSettings ns;
  ns.tier = EngineSettings::Tier::Native;
  ns.pool_instances = 8;
  auto ne = *Engine::create(ns);
  Linker nl(ne);
  auto nm = compile(ne, mod);
  ASSERT_EQ(nm.info()->native->compiled, 1u);
  auto npre = prelink(nl, nm);
  // 16384 words fill the page: the load after them faults, and the loop's last store after more
  const int32_t ns_[] = {16381, 16382, 16384, 16385};
  std::vector<Outcome> want;
  for (int32_t n : ns_) want.push_back(run(ie, ipre, n));
  EXPECT_TRUE(want[0].ok);
  EXPECT_EQ(want[1].message, "out of bounds memory access");
  EXPECT_EQ(want[3].message, "out of bounds memory access");
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 30; ++k) {
        size_t c = (size_t)(t + k) % 4;
        if (!(run(ne, npre, ns_[c]) == want[c])) bad++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Loops whose back edge tests the exit itself (one fuel check per round for the head's run and
// the body's first): at every budget the fuel runs out at the interpreter's instruction, with its
// fuel left and the stores made so far, as does an out-of-bounds store inside the loop.
namespace {

// A host function for the loops below ("env" "host": x -> 3x + 1) that leaves junk in every
// register a call may change, as a real host would.
int32_t trashing_host(Caller&, int32_t x) {
  qb::wasm::testing::clobber_call_registers();
  return x * 3 + 1;
}

// Runs export "spin" (param: a base address) of a module in both tiers on every fuel budget below
// `max_fuel` and on both bases: results, trap texts, fuel left and the memory words must agree.
// The number of budgets that ended in a trap. `compiled`: how many functions the native tier takes.
int sweep_fuel_in_both_tiers(const char* mod, uint64_t max_fuel, uint32_t compiled = 1) {
  SCOPED_TRACE(mod);
  struct Outcome {
    bool ok;
    std::string message;
    uint64_t fuel;
    std::vector<uint32_t> words;
    bool operator==(const Outcome&) const = default;
  };
  struct Tier {
    EnginePtr e;
    std::unique_ptr<PreModule> pre;
  } tiers[2];
  for (int k = 0; k < 2; ++k) {
    EngineSettings es;
    es.tier = k ? EngineSettings::Tier::Native : EngineSettings::Tier::Interpreter;
    tiers[k].e = *Engine::create(es);
    Linker l(tiers[k].e);
    EXPECT_TRUE(l.func_wrap("env", "host", trashing_host).ok());
    auto m = compile(tiers[k].e, mod);
    if (k) {
      EXPECT_EQ(m.info()->native->compiled, compiled);
    }
    tiers[k].pre = std::make_unique<PreModule>(prelink(l, m));
  }
  auto run = [&](EngineSettings::Tier tier, int32_t base, uint64_t fuel) {
    Tier& t = tiers[tier == EngineSettings::Tier::Native];
    Store s(t.e);
    s.set_fuel(1000);
    auto inst = s.instantiate(*t.pre);
    EXPECT_TRUE(inst.ok());
    s.set_fuel(fuel);
    auto r = inst->typed_func<void(int32_t)>("spin")->call(base);
    Outcome o{r.ok(), r.ok() ? "" : r.error().message, s.fuel(), {}};
    const uint8_t* mem = inst->raw()->mem0->base;
    for (uint32_t a : {0u, 4u, 8u, 92u, 112u, 512u, 600u, 604u, 608u, 612u, 65532u - 88u, 65532u - 4u, 65532u}) {
      uint32_t w;
      std::memcpy(&w, mem + a, 4);
      o.words.push_back(w);
    }
    return o;
  };
  int checked = 0;
  for (int32_t base : {0, 65536 - 4 * 20}) {
    for (uint64_t fuel = 0; fuel < max_fuel; ++fuel) {
      Outcome want = run(EngineSettings::Tier::Interpreter, base, fuel);
      Outcome got = run(EngineSettings::Tier::Native, base, fuel);
      EXPECT_EQ(got, want) << "base " << base << " fuel " << fuel << ": " << got.message << " / " << want.message;
      if (!(got == want)) return checked;
      checked += want.ok ? 0 : 1;
    }
  }
  // with fuel enough, the high base runs into the end of the memory
  EXPECT_EQ(run(EngineSettings::Tier::Interpreter, 65536 - 80, 100000).message, "out of bounds memory access");
  EXPECT_EQ(run(EngineSettings::Tier::Native, 65536 - 80, 100000), run(EngineSettings::Tier::Interpreter, 65536 - 80, 100000));
  return checked;
}

}  // namespace

TEST(WasmTiers, RotatedLoopsRunOutOfFuelAndTrapAtTheInterpretersPoint) {
  const char* mod = R"((module (memory (export "memory") 1) (global $n (mut i32) (i32.const 0))
    (func (export "spin") (param i32) (local $i i32) (local $s i32)
      (global.set $n (i32.const 24))
      (block $done (loop $l
        (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
        (i32.store (i32.add (local.get 0) (i32.shl (local.get $i) (i32.const 2))) (local.get $i))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      ;; the exit test without a global, and a body with a branch of its own
      (local.set $i (i32.const 0))
      (block $out (loop $m
        (br_if $out (i32.eq (local.get $i) (i32.const 10)))
        (if (i32.and (local.get $i) (i32.const 1)) (then (local.set $s (i32.add (local.get $s) (local.get $i)))))
        (i32.store offset=512 (local.get 0) (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $m))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 700), 600);  // most budgets end inside the loops
}

// Conditional branches whose ways cost different amounts (the taken way less, as much, more than
// the fall-through), a comparison whose value lives on past its branch, and traps right after
// the joins: fuel runs out at the interpreter's instruction on every budget.
TEST(WasmTiers, BranchesOfUnequalCostRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (memory (export "memory") 1)
    (func (export "spin") (param i32) (local $i i32) (local $s i32) (local $c i32) (local $x f64)
      (local.set $x (f64.const 0.5))
      (block $done (loop $l
        (local.set $c (i32.lt_u (local.get $i) (i32.const 7)))
        (br_if $done (i32.eq (local.get $i) (i32.const 26)))
        (if (local.get $c) (then (i32.store offset=600 (local.get 0) (local.get $i))
                                 (local.set $s (i32.add (local.get $s) (i32.const 3)))))
        (block $b
          (br_if $b (f64.gt (local.get $x) (f64.const 4)))
          (local.set $x (f64.add (local.get $x) (f64.const 0.75)))
          (i32.store offset=604 (local.get 0) (i32.trunc_f64_s (local.get $x))))
        (if (i32.and (local.get $i) (i32.const 3))
          (then (local.set $s (i32.add (local.get $s) (i32.const 1))))
          (else (i32.store offset=608 (local.get 0) (local.get $s))
                (local.set $s (i32.mul (local.get $s) (i32.const 5)))
                (local.set $s (i32.xor (local.get $s) (local.get $i)))
                (local.set $s (i32.rotl (local.get $s) (i32.const 3)))))
        (i32.store (i32.add (local.get 0) (i32.shl (local.get $i) (i32.const 2))) (local.get $s))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (i32.store offset=612 (local.get 0) (local.get $c)))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 900), 800);
}

// Locals kept in one register each for a whole loop that calls the host (which spends every
// register but the ones it must keep): written on one arm and read after the join, carried round
// the loop, an integer and a float read again after the call, stores of them in every round.
TEST(WasmTiers, LoopLocalsInRegistersAcrossHostCallsRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (import "env" "host" (func $h (param i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "spin") (param $p i32)
      (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $i i32) (local $t i32) (local $x f64)
      (local.set $a (i32.const 5)) (local.set $d (i32.const 9)) (local.set $x (f64.const 0.25))
      (block $done (loop $l
        (local.set $t (i32.add (local.get $a) (local.get $i)))
        (br_if $done (i32.ge_u (local.get $i) (i32.const 12)))
        (if (i32.and (local.get $t) (i32.const 1))
          (then (local.set $b (i32.add (local.get $b) (local.get $t))))
          (else (local.set $c (i32.xor (local.get $c) (local.get $t)))))
        (local.set $a (i32.and (call $h (i32.add (local.get $a) (local.get $b))) (i32.const 0xffff)))
        (local.set $d (i32.add (local.get $d) (i32.mul (local.get $d) (local.get $c))))
        (i32.store offset=600 (local.get $p) (i32.add (local.get $b) (local.get $d)))
        (i32.store (i32.add (local.get $p) (i32.shl (local.get $i) (i32.const 2))) (i32.add (local.get $c) (local.get $t)))
        (local.set $x (f64.add (local.get $x) (f64.convert_i32_s (i32.and (local.get $d) (i32.const 255)))))
        (i32.store offset=604 (local.get $p) (i32.trunc_f64_s (f64.mul (local.get $x) (local.get $x))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (i32.store offset=608 (local.get $p) (i32.add (local.get $a) (local.get $d)))
      (i32.store offset=612 (local.get $p) (i32.trunc_f64_s (local.get $x))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 700), 600);
}

// The same kind of loop calling a small compiled function directly (four parameters in the
// registers some homes live in, a fifth in its frame), which calls the host, stores and runs
// out of fuel or into the end of the memory itself.
TEST(WasmTiers, LoopLocalsInRegistersAcrossDirectCallsRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (import "env" "host" (func $h (param i32) (result i32)))
    (memory (export "memory") 1)
    (func $k (param $p i32) (param $i i32) (param $x i32) (param $y i32) (param $z i32) (result i32)
      (local $t i32)
      (local.set $t (i32.add (call $h (i32.xor (local.get $x) (local.get $y))) (local.get $z)))
      (i32.store offset=60 (i32.add (local.get $p) (i32.shl (local.get $i) (i32.const 2))) (local.get $t))
      (i32.and (i32.mul (local.get $t) (local.get $x)) (i32.const 0xffff)))
    (func (export "spin") (param $p i32)
      (local $a i32) (local $b i32) (local $c i32) (local $d i32) (local $i i32) (local $t i32)
      (local.set $a (i32.const 5)) (local.set $d (i32.const 9))
      (block $done (loop $l
        (local.set $t (i32.add (local.get $a) (local.get $i)))
        (br_if $done (i32.ge_u (local.get $i) (i32.const 12)))
        (if (i32.and (local.get $t) (i32.const 1))
          (then (local.set $b (i32.add (local.get $b) (local.get $t))))
          (else (local.set $c (i32.xor (local.get $c) (local.get $t)))))
        (local.set $a (call $k (local.get $p) (local.get $i) (local.get $b) (local.get $c) (local.get $d)))
        (local.set $d (i32.add (local.get $d) (i32.mul (local.get $d) (local.get $c))))
        (i32.store (local.get $p) (i32.add (local.get $b) (local.get $d)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (i32.store offset=608 (local.get $p) (i32.add (local.get $a) (local.get $d)))
      (i32.store offset=612 (local.get $p) (i32.add (local.get $b) (local.get $c))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 700, 2), 600);
}

// Charges that follow each other at once (a branch's fall-through run, then the next branch's
// charge before its compare; a run's charge, then a branch's) are made together: when that
// fails, the fuel left at the trap is still the interpreter's, at either of the two points.
TEST(WasmTiers, ChargesMadeTogetherRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (memory (export "memory") 1)
    (func (export "spin") (param $p i32) (local $i i32) (local $c i32) (local $d i32)
      (loop $l
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (local.set $c (i32.and (local.get $i) (i32.const 1)))
        (local.set $d (i32.lt_u (local.get $i) (i32.const 23)))
        (i32.store (i32.add (local.get $p) (i32.shl (i32.and (local.get $i) (i32.const 15)) (i32.const 2))) (local.get $i))
        (block $b
          (br_if $b (i32.and (local.get $i) (i32.const 2)))
          (br_if $b (i32.eq (local.get $c) (i32.const 1)))
          (br_if $b (i32.gt_u (local.get $i) (i32.const 17)))
          (i32.store offset=600 (local.get $p) (local.get $i)))
        (br_if $l (local.get $d)))
      (block $e
        (br_if $e (i32.eqz (local.get $c)))
        (br_if $e (i32.ne (local.get $d) (i32.const 0)))
        (i32.store offset=604 (local.get $p) (local.get $i))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 700), 600);
}

// A charge, a run of instructions that neither trap nor store (arithmetic, float operators,
// select, global.get, memory.size, a remainder by a constant), then a branch charged before its
// compare: one check for both.
// At a rotated loop's exit test (its back edges pay both parts) and after a host call; a division
// that may trap and stores between a branch's fall-through and the next branch, and right after
// the runs. On every budget the fuel runs out at the interpreter's point, with its fuel left and
// the stores made so far.
TEST(WasmTiers, ChargesMergedAcrossQuietRunsRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (import "env" "host" (func $h (param i32) (result i32)))
    (memory (export "memory") 1) (global $g (mut i32) (i32.const 3))
    (func (export "spin") (param $p i32) (local $i i32) (local $x f64) (local $y f64) (local $a i32) (local $b i32)
      (local.set $x (f64.const 1))
      (block $done (loop $l
        (br_if $done (i32.ge_s (local.get $i) (i32.const 19)))
        (local.set $x (f64.add (f64.mul (local.get $x) (f64.const 1.5)) (f64.const 0.25)))
        (local.set $a (i32.add (i32.mul (local.get $i) (global.get $g)) (i32.xor (local.get $a) (memory.size))))
        (local.set $b (select (local.get $a) (local.get $i) (i32.and (local.get $i) (i32.const 1))))
        (local.set $b (i32.add (local.get $b) (i32.rem_s (local.get $a) (i32.const 7))))
        (if (f64.gt (local.get $x) (f64.const 50))
          (then (local.set $x (f64.mul (local.get $x) (f64.const 0.125)))
                (i32.store offset=600 (local.get $p) (local.get $b))
                (local.set $b (i32.add (local.get $b) (i32.const 7)))))
        (local.set $y (f64.sub (local.get $x) (f64.convert_i32_s (local.get $b))))
        (block $c
          (br_if $c (f64.lt (local.get $y) (f64.const 3)))
          (i32.store offset=604 (local.get $p) (i32.trunc_sat_f64_s (local.get $y)))
          (local.set $a (i32.sub (local.get $a) (i32.const 2))))
        (i32.store (i32.add (local.get $p) (i32.shl (i32.and (local.get $i) (i32.const 3)) (i32.const 2))) (local.get $a))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (local.set $i (i32.const 0))
      (loop $m
        (local.set $a (call $h (local.get $i)))
        (local.set $b (i32.rotl (local.get $a) (i32.const 3)))
        (local.set $y (f64.convert_i32_s (i32.and (local.get $b) (i32.const 255))))
        (block $d
          (br_if $d (f64.lt (local.get $y) (f64.const 100)))
          (i32.store offset=608 (local.get $p) (local.get $b))
          (local.set $b (i32.xor (local.get $b) (local.get $i))))
        (block $e
          (br_if $e (i32.eqz (i32.and (local.get $b) (i32.const 7))))
          (i32.store offset=92 (local.get $p) (i32.div_u (local.get $a) (i32.and (local.get $b) (i32.const 7))))
          (br_if $e (i32.gt_u (local.get $a) (i32.const 40)))
          (i32.store offset=112 (local.get $p) (local.get $a))
          (local.set $a (i32.mul (local.get $a) (i32.const 3)))
          (local.set $a (i32.xor (local.get $a) (local.get $i))))
        (i32.store offset=612 (local.get $p) (i32.div_u (local.get $b) (i32.sub (i32.const 9) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $m (i32.lt_u (local.get $i) (i32.const 12)))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 1700), 3000);  // both bases end in a trap on every budget
}

// A store whose value is computed after its shifted address (the address folded into the store)
// walks into the end of the memory at the high base, in a loop around direct calls (one of them
// storing) with only quiet instructions after the call up to the back edge, rotated and plain.
// On every budget the fuel runs out at the interpreter's point, with its fuel left and the
// stores made so far.
TEST(WasmTiers, StoresFoldedAfterTheirValueInLoopsAroundCallsRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (memory (export "memory") 1) (global $n (mut i32) (i32.const 0))
    (func $f (param i32 i32) (result i32) (i32.add (i32.mul (local.get 0) (local.get 1)) (i32.const 1)))
    (func $g (param $p i32) (param $i i32) (result i32)
      (i32.store offset=600 (local.get $p) (local.get $i))
      (i32.xor (local.get $i) (i32.const 5)))
    (func (export "spin") (param $p i32) (local $i i32) (local $s i32)
      (global.set $n (i32.const 20))
      (local.set $s (i32.const 1))
      (block $done (loop $l
        (br_if $done (i32.ge_s (local.get $i) (global.get $n)))
        (local.set $s (call $f (local.get $s) (local.get $i)))
        (local.set $s (i32.rotl (local.get $s) (i32.const 3)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (i32.store offset=604 (local.get $p) (local.get $s))
      (local.set $i (i32.const 0))
      (block $out (loop $m
        (i32.store offset=612 (local.get $p) (local.get $i))
        (br_if $out (i32.eq (local.get $i) (i32.const 24)))
        (i32.store (i32.shl (i32.add (local.get $i) (i32.shr_u (local.get $p) (i32.const 2))) (i32.const 2))
          (i32.mul (local.get $s) (i32.const 3)))
        (local.set $s (call $g (local.get $p) (local.get $s)))
        (local.set $s (i32.add (local.get $s) (local.get $i)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $m))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 900, 3), 1000);
}

// Short straight-line callees in a loop around a host call at its head (the test guest's shape):
// constant arguments, a parameter read from a local, a result, a store that walks into the end
// of the memory at the high base, and a value set every round that nothing reads. On every
// budget the fuel runs out at the interpreter's point (also between the call's charge and the
// callee's), with its fuel left and the stores made so far.
TEST(WasmTiers, CalleesInLineRunOutOfFuelAndTrapAtTheInterpretersPoint) {
  const char* mod = R"((module (import "env" "host" (func $h (param i32) (result i32)))
    (memory (export "memory") 1)
    (global $abi i32 (i32.const 600))
    (func $w32 (param $off i32) (param $v i32)
      (i32.store (i32.add (global.get $abi) (local.get $off)) (local.get $v)))
    (func $r32 (param $off i32) (result i32)
      (i32.load (i32.add (global.get $abi) (local.get $off))))
    (func $put (param $p i32) (param $i i32) (param $v i32)
      (i32.store (i32.add (local.get $p) (i32.shl (local.get $i) (i32.const 2))) (local.get $v))
      (i32.store offset=512 (i32.const 0) (local.get $i)))
    (func (export "spin") (param $p i32) (local $i i32) (local $s i32) (local $f i32)
      (block $done (loop $l
        (br_if $done (i32.ge_u (call $h (local.get $i)) (i32.const 70)))
        (call $w32 (i32.const 4) (i32.const 0))
        (call $w32 (i32.const 8) (local.get $i))
        (local.set $s (i32.add (local.get $s) (call $r32 (i32.const 8))))
        (call $put (local.get $p) (local.get $i) (i32.xor (local.get $s) (i32.const 0x55)))
        (local.set $f (i32.mul (local.get $i) (i32.const 12)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (call $w32 (i32.const 12) (local.get $s)))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod, 1100, 4), 1500);
}

// A recursion whose every depth calls a callee in line with a frame larger than its own (the
// callee's charge made together with the run before it, after a branch): on the budgets around the one that
// reaches the deepest depth, the fuel runs out or the stack limit is hit where the interpreter
// says, with its fuel left and the stores made so far.
TEST(WasmTiers, CalleesInLineHitTheStackLimitAndRunOutOfFuelAtTheInterpretersPoint) {
  const char* mod = R"((module (memory (export "memory") 1)
    (func $wide (param $a i32) (param $b i32)
      (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
      (i32.store (i32.and (local.get $a) (i32.const 0xfffc)) (local.get $b)))
    (func $down (param $n i32)
      (block $out
        (br_if $out (i32.eqz (local.get $n)))
        (call $wide (i32.const 32) (local.get $n))
        (call $down (i32.add (local.get $n) (i32.const 1)))))
    (func (export "spin") (call $down (i32.const 1)))))";
  struct Outcome {
    std::string message;
    uint64_t fuel;
    uint32_t depth;
    bool operator==(const Outcome&) const = default;
  };
  EnginePtr e[2];
  std::unique_ptr<PreModule> pre[2];
  for (int k = 0; k < 2; ++k) {
    EngineSettings es;
    es.tier = k ? EngineSettings::Tier::Native : EngineSettings::Tier::Interpreter;
    e[k] = *Engine::create(es);
    Linker l(e[k]);
    auto m = compile(e[k], mod);
    if (k) {
      EXPECT_EQ(m.info()->native->compiled, 3u);
    }
    pre[k] = std::make_unique<PreModule>(prelink(l, m));
  }
  auto run = [&](int k, uint64_t fuel) {
    Store s(e[k]);
    auto inst = s.instantiate(*pre[k]);
    EXPECT_TRUE(inst.ok());
    s.set_fuel(fuel);
    auto r = inst->typed_func<void()>("spin")->call();
    Outcome o{r.ok() ? "" : r.error().message, s.fuel(), 0};
    std::memcpy(&o.depth, inst->raw()->mem0->base + 32, 4);
    return o;
  };
  const uint64_t plenty = 100'000'000;
  Outcome all = run(0, plenty);
  ASSERT_EQ(all.message, "call stack exhausted");
  ASSERT_GT(all.depth, 100u);
  EXPECT_EQ(run(1, plenty), all);
  const uint64_t used = plenty - all.fuel;
  int stack = 0, fuel = 0;
  for (uint64_t b = used - 40; b <= used + 2; ++b) {
    Outcome want = run(0, b), got = run(1, b);
    EXPECT_EQ(got, want) << "fuel " << b << ": " << got.message << " / " << want.message;
    if (!(got == want)) break;
    (want.message == "call stack exhausted" ? stack : fuel)++;
  }
  EXPECT_GT(stack, 0);
  EXPECT_GT(fuel, 30);
}

// A loop around a host call whose body is longer than a short look-ahead scan: a value kept only
// in a register at a branch to a join that does not keep it is stored on the way there, as it is
// read again after the loop; a default constant for a float home is made only on the taken way,
// and a branch whose taken way has a stub anyway charges there (the fall-through pays in one
// check). On every budget the fuel runs out at the interpreter's
// point, and the locals (stored at the end) agree.
TEST(WasmTiers, LongLoopBodiesStoreOnlyWhatIsReadAndRunOutOfFuelAtTheInterpretersPoint) {
  std::string chain;
  for (int j = 0; j < 14; ++j)
    chain += "(local.set $w (i32.add (i32.mul (local.get $w) (i32.const " + std::to_string(3 + 2 * j) +
             ")) (i32.xor (local.get $i) (i32.const " + std::to_string(j * 37) + "))))\n";
  std::string mod = R"((module (import "env" "host" (func $h (param i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "spin") (param $p i32)
      (local $i i32) (local $d i32) (local $e i32) (local $w i32) (local $x f64) (local $y f64) (local $s i32)
      (local.set $y (f64.const 1))
      (loop $l
        (local.set $d (i32.add (local.get $i) (i32.const 5)))
        (local.set $x (f64.const nan:0x4000000000003))
        (block $b
          (br_if $b (i32.eqz (i32.and (local.get $i) (i32.const 3))))
          (local.set $x (f64.convert_i32_s (local.get $d))))
        (local.set $y (f64.add (local.get $y) (f64.mul (local.get $x) (local.get $x))))
        (block $c
          (br_if $c (i32.eq (i32.and (local.get $i) (i32.const 5)) (i32.const 1)))
          (local.set $e (i32.mul (local.get $i) (i32.const 7)))
          (local.set $s (i32.add (local.get $s) (local.get $e)))
          (br_if $c (i32.gt_u (local.get $s) (i32.const 40)))
          (local.set $s (i32.xor (local.get $s) (i32.const 3))))
        (local.set $s (i32.add (local.get $s) (f64.gt (local.get $y) (f64.const 10))))
)" + chain + R"(
        (local.set $w (i32.and (call $h (local.get $w)) (i32.const 0xffff)))
        (i32.store (i32.add (local.get $p) (i32.shl (i32.and (local.get $i) (i32.const 3)) (i32.const 2))) (local.get $w))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (i32.const 9))))
      (i32.store offset=600 (local.get $p) (local.get $e))
      (i32.store offset=604 (local.get $p) (local.get $s))
      (i32.store offset=608 (local.get $p) (i32.trunc_sat_f64_s (local.get $y)))
      (i32.store offset=612 (local.get $p) (i32.reinterpret_f32 (f32.demote_f64 (local.get $x)))))))";
  EXPECT_GT(sweep_fuel_in_both_tiers(mod.c_str(), 2000), 3000);
}

// A module compiled when the fault handler's list is full compares every access with the memory's
// size instead: the same values and traps, at the end, across it and after memory.grow.
TEST(WasmTiers, ModulesBeyondTheFaultHandlersListCompareEveryAccess) {
  const char* mod = R"((module (memory 1 2)
    (func (export "ld8") (param i32) (result i64) (i64.load offset=4 (local.get 0)))
    (func (export "st4") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
    (func (export "sum") (param $i i32) (param i32) (result i32) (local $s i32)
      (block $done (loop $l
        (br_if $done (i32.ge_u (local.get $i) (local.get 1)))
        (local.set $s (i32.add (local.get $s) (i32.load8_u (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
      (local.get $s))
    (func (export "grow") (result i32) (memory.grow (i32.const 1)))))";
  struct Outcome {
    std::vector<std::string> results;
    bool operator==(const Outcome&) const = default;
  };
  auto run = [&](EngineSettings::Tier tier, bool full) {
    std::vector<int> held;
    if (full)
      for (int s; (s = guard_claim()) >= 0;) held.push_back(s);
    EngineSettings es;
    es.tier = tier;
    auto e = *Engine::create(es);
    Linker l(e);
    auto m = compile(e, mod);
    if (tier == EngineSettings::Tier::Native) {
      EXPECT_EQ(m.info()->native->compiled, 4u);
      EXPECT_EQ(m.info()->native->guard_slot < 0, full);
    }
    for (int s : held) guard_release(s);
    Store st(e);
    st.set_fuel(1'000'000);
    auto inst = st.instantiate(prelink(l, m));
    EXPECT_TRUE(inst.ok());
    Outcome o;
    auto note = [&](const auto& r) {
      if (!r.ok()) o.results.push_back(r.error().message);
      else if constexpr (requires { *r; }) o.results.push_back(std::to_string(*r));
      else o.results.push_back("ok");
      o.results.push_back(std::to_string(st.fuel()));
      st.set_fuel(1'000'000);
    };
    auto ld8 = *inst->typed_func<int64_t(int32_t)>("ld8");
    auto st4 = *inst->typed_func<void(int32_t, int32_t)>("st4");
    auto sum = *inst->typed_func<int32_t(int32_t, int32_t)>("sum");
    for (int round = 0; round < 2; ++round) {
      int32_t end = 65536 * (round + 1);
      note(st4.call(end - 4, 0x01020304));
      note(st4.call(end - 3, 7));
      note(ld8.call(end - 12));
      note(ld8.call(end - 11));
      note(ld8.call(-1));
      note(sum.call(end - 40, end));
      note(sum.call(end - 40, end + 1));
      note(inst->typed_func<int32_t()>("grow")->call());
    }
    return o;
  };
  Outcome want = run(EngineSettings::Tier::Interpreter, false);
  EXPECT_EQ(std::count(want.results.begin(), want.results.end(), "out of bounds memory access"), 8) << ::testing::PrintToString(want.results);
  EXPECT_EQ(run(EngineSettings::Tier::Native, true), want);
  EXPECT_EQ(run(EngineSettings::Tier::Native, false), want);
}

namespace {
void exit_42(int, siginfo_t*, void*) { _exit(42); }
}  // namespace

// The fault handler of compiled code takes only the faults of its own accesses: any other goes to
// the handler that was there before (here one that ends the process with 42).
TEST(WasmTiers, OtherFaultsGoToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no handler yet
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_sigaction = exit_42;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        EngineSettings s;
        s.tier = EngineSettings::Tier::Native;
        auto e = *Engine::create(s);
        Linker l(e);
        auto m = compile(e, R"((module (memory 1) (func (export "ld") (param i32) (result i32) (i32.load (local.get 0)))))");
        if (m.info()->native->compiled != 1) _exit(1);
        Store st(e);
        st.set_fuel(100);
        auto inst = st.instantiate(prelink(l, m));
        auto r = inst->typed_func<int32_t(int32_t)>("ld")->call(65536);
        if (r.ok() || r.error().message != "out of bounds memory access") _exit(2);
        *(volatile uint8_t*)(inst->raw()->mem0->base + 65536) = 1;  // not compiled code
        _exit(3);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(WasmPool, WaitsBrieflyForAFreeSlot) {
  auto e = make_engine(1, 2000);
  Linker l(e);
  auto pre = prelink(l, compile(e, "(module (memory 1))"));
  auto holder = std::make_unique<Store>(e);
  ASSERT_TRUE(holder->instantiate(pre).ok());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
  });
  Store s(e);
  EXPECT_TRUE(s.instantiate(pre).ok());
  t.join();
}

TEST(WasmPool, ManyThreadsShareOnePreModule) {
  auto e = make_engine(6, 5000);
  Linker l(e);
  ASSERT_TRUE(l.func_wrap("kzx", "next", [](Caller& c) -> int32_t { return *(int*)c.user_data(); }).ok());
  auto pre = prelink(l, compile(e, R"((module (import "kzx" "next" (func $n (result i32)))
    (memory (export "memory") 1)
    (global $g (mut i32) (i32.const 0))
    (func (export "run") (param i32) (result i32) (local i32 i32)
      (loop $l
        (i32.store (i32.and (i32.mul (local.get 1) (i32.const 4)) (i32.const 0xfffc)) (local.get 1))
        (local.set 2 (i32.add (local.get 2) (i32.load (i32.and (i32.mul (local.get 1) (i32.const 4)) (i32.const 0xfffc)))))
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (local.get 0))))
      (global.set $g (i32.add (global.get $g) (call $n)))
      (i32.add (local.get 2) (global.get $g)))))"));
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; ++t) {
    ts.emplace_back([&, t] {
      int id = t;
      for (int k = 0; k < 40; ++k) {
        Store s(e, &id);
        s.set_fuel(10'000'000);
        auto inst = s.instantiate(pre);
        if (!inst.ok()) {
          bad++;
          continue;
        }
        int n = 1000 + k;
        auto r = inst->typed_func<int32_t(int32_t)>("run")->call(n);
        if (!r.ok() || *r != n * (n - 1) / 2 + id) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(e->pool_in_use(), 0u);
}

TEST(WasmSerialize, RoundTripBehavesIdentically) {
  auto e = make_engine();
  auto m = compile(e, SPIN);
  auto bytes = m.serialize();
  auto back = Module::deserialize(e, bytes.data(), bytes.size());
  ASSERT_TRUE(back.ok()) << back.error();
  Linker l(e);
  for (const Module* mm : {&m, &*back}) {
    auto pre = prelink(l, *mm);
    Store s(e);
    auto inst = s.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    s.set_fuel(5 * 100 - 1);
    auto r = inst->typed_func<void(int32_t)>("spin")->call(100);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().out_of_fuel());
  }
}

TEST(WasmSerialize, IdenticalLiveModuleIsSharedOnlyForTheSameBytes) {
  auto e = make_engine();
  std::vector<uint8_t> bytes;
  {
    auto m = compile(e, SPIN);
    bytes = m.serialize();
    auto a = Module::deserialize(e, bytes.data(), bytes.size());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->info().get(), m.info().get());
    // another module's bytes never match
    auto other = compile(e, WALK);
    auto ob = other.serialize();
    auto b = Module::deserialize(e, ob.data(), ob.size());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->info().get(), other.info().get());
    EXPECT_NE(b->info().get(), m.info().get());
  }
  // nothing else alive any more: still kept by the engine, and it still runs
  auto c = Module::deserialize(e, bytes.data(), bytes.size());
  ASSERT_TRUE(c.ok());
  Linker l(e);
  auto pre = prelink(l, *c);
  Store s(e);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  s.set_fuel(5 * 10);
  EXPECT_TRUE(inst->typed_func<void(int32_t)>("spin")->call(10).ok());
  EXPECT_EQ(s.fuel(), 0u);
}

TEST(WasmSerialize, ForeignStaleTruncatedOrTamperedIsRefused) {
  auto e = make_engine();
  auto m = compile(e, R"((module (memory (export "memory") 1)
    (func (export "f") (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))))");
  auto bytes = m.serialize();
  // another engine setting: stale
  EngineSettings other;
  other.fuel = false;
  auto e2 = *Engine::create(other);
  EXPECT_FALSE(Module::deserialize(e2, bytes.data(), bytes.size()).ok());
  // truncated
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(Module::deserialize(e, bytes.data(), n).ok()) << n;
  // the raw module is not a serialised one
  auto raw = wat("(module)");
  EXPECT_FALSE(Module::deserialize(e, raw.data(), raw.size()).ok());
  // every flipped byte is refused or loads a module that behaves the same
  Linker l(e);
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      auto b = bytes;
      b[i] ^= mask;
      auto d = Module::deserialize(e, b.data(), b.size());
      if (!d.ok()) continue;
      auto pre = prelink(l, *d);
      Store s(e);
      s.set_fuel(1000);
      auto inst = s.instantiate(pre);
      ASSERT_TRUE(inst.ok());
      EXPECT_EQ(*inst->typed_func<int32_t(int32_t)>("f")->call(7), 21) << i;
    }
  }
}

TEST(WasmEngine, SettingsAreHonouredOrRefused) {
  EngineSettings s;
  s.relaxed_simd = true;
  EXPECT_FALSE(Engine::create(s).ok());
  s = {};
  s.memory_may_move = true;
  EXPECT_FALSE(Engine::create(s).ok());
  s = {};
  s.nan_canonicalization = false;
  EXPECT_FALSE(Engine::create(s).ok());
  s = {};
  s.pool_instances = 3;
  auto e = Engine::create(s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->pool_capacity(), 3u);
  // without fuel metering the endless loop would never end: only check fuel-free code runs
  s.fuel = false;
  auto nf = *Engine::create(s);
  Linker l(nf);
  auto pre = prelink(l, compile(nf, SPIN));
  Store st(nf);
  auto inst = st.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  EXPECT_TRUE(inst->typed_func<void(int32_t)>("spin")->call(100000).ok());
  EXPECT_NE(nf->fingerprint(), (*e)->fingerprint());
}

TEST(WasmEngine, MemoryAbovePoolSlotFailsToInstantiate) {
  auto e = make_engine(1);
  Linker l(e);
  auto pre = prelink(l, compile(e, "(module (memory 513))"));
  Store s(e);
  auto r = s.instantiate(pre);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(e->pool_in_use(), 0u);
}

TEST(WasmPool, RecommendedSizeLeavesRoomForParallelWork) {
  EXPECT_EQ(recommended_pool_instances(0), 32u);
  EXPECT_GE(recommended_pool_instances(16), 16u * 4);
  // the reservation is address space only: a large pool is cheap to create
  EngineSettings s;
  s.pool_instances = recommended_pool_instances(64);
  auto e = Engine::create(s);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ((*e)->pool_capacity(), s.pool_instances);
}

TEST(WasmHost, HostMayCallBackIntoTheGuest) {
  auto e = make_engine();
  Linker l(e);
  Func* back = nullptr;
  ASSERT_TRUE(l.func_wrap("kzx", "next", [&](Caller&, int32_t n) -> int32_t {
    uint64_t io[1] = {(uint64_t)(uint32_t)(n - 1)};
    if (n <= 0) return 0;
    auto r = back->call_raw(io);  // re-enters the guest on the same thread
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return (int32_t)io[0] + 1;
  }).ok());
  auto pre = prelink(l, compile(e, R"((module (import "kzx" "next" (func $n (param i32) (result i32)))
    (func (export "f") (param i32) (result i32) (i32.mul (call $n (local.get 0)) (i32.const 1)))))"));
  Store s(e);
  s.set_fuel(1'000'000);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  Func f = *inst->func("f");
  back = &f;
  auto r = inst->typed_func<int32_t(int32_t)>("f")->call(50);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 50);
  // unbounded re-entry ends in the stack limit, not in a crash
  auto deep = inst->typed_func<int32_t(int32_t)>("f")->call(1'000'000);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message.find("call stack exhausted"), std::string::npos);
}

// Guest recursion counts against the guest stack limit only: with a limit far beyond what a
// small native stack holds, compiled calls continue in the interpreter near the stack's end,
// so both tiers give the same results, depth, fuel and "call stack exhausted".
TEST(WasmTiers, DeepRecursionKeepsTheInterpretersDepthOnASmallNativeStack) {
  const char* REC = R"((module (table 1 funcref) (elem (i32.const 0) $ri)
    (type $t (func (param i32) (result i32)))
    (global $d (mut i32) (i32.const 0))
    (func $r (export "r") (param i32) (result i32)
      (global.set $d (i32.add (global.get $d) (i32.const 1)))
      (if (result i32) (local.get 0)
        (then (i32.add (call $r (i32.sub (local.get 0) (i32.const 1))) (i32.const 2)))
        (else (i32.const 0))))
    (func $ri (export "ri") (param i32) (result i32)
      (global.set $d (i32.add (global.get $d) (i32.const 1)))
      (if (result i32) (local.get 0)
        (then (i32.add (call_indirect (type $t) (i32.sub (local.get 0) (i32.const 1)) (i32.const 0)) (i32.const 3)))
        (else (i32.const 0))))
    ;; the arguments are locals, handed over in registers only
    (func (export "rl") (param i32) (result i32) (call $rl (local.get 0) (i32.const 0)))
    (func $rl (param $n i32) (param $k i32) (result i32) (local $m i32) (local $j i32)
      (global.set $d (i32.add (global.get $d) (i32.const 1)))
      (if (result i32) (local.get $n)
        (then
          (local.set $m (i32.sub (local.get $n) (i32.const 1)))
          (local.set $j (i32.add (local.get $k) (i32.and (local.get $m) (i32.const 7))))
          (i32.add (call $rl (local.get $m) (local.get $j)) (i32.const 1)))
        (else (local.get $k))))
    (func (export "depth") (result i32) (global.get $d))))";
  using Outcome = TierOutcome;
  // one run of export `f` with argument n in a fresh store, on the calling thread
  auto run = [&](EngineSettings::Tier tier, uint32_t stack_bytes, const char* f, int32_t n) {
    EngineSettings s;
    s.tier = tier;
    s.stack_bytes = stack_bytes;
    auto e = *Engine::create(s);
    Linker l(e);
    auto pre = prelink(l, compile(e, REC));
    Store st(e);
    st.set_fuel(4'000'000'000ull);
    auto inst = st.instantiate(pre);
    Outcome o;
    if (!inst.ok()) return o;
    auto r = inst->typed_func<int32_t(int32_t)>(f)->call(n);
    o.ok = r.ok();
    if (r.ok()) o.value = *r;
    else o.message = r.error().message;
    o.depth = *inst->typed_func<int32_t()>("depth")->call();
    o.fuel = st.fuel();
    return o;
  };
  // on a thread with a 512 KiB stack: native frames alone would need several MiB here
  auto on_small_stack = [](auto fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512u << 10);
    pthread_t th;
    auto body = [](void* p) -> void* {
      (*static_cast<decltype(fn)*>(p))();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, body, &fn), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
  };
  const uint32_t BIG_STACK = 16u << 20;
  for (const char* f : {"r", "ri", "rl"}) {
    for (uint32_t bytes : {524288u, BIG_STACK}) {
      Outcome interp[2], native[2];
      int32_t below = 0;
      on_small_stack([&] {
        // exhausted, then just below the exhausting depth
        interp[0] = run(EngineSettings::Tier::Interpreter, bytes, f, 1'000'000'000);
        native[0] = run(EngineSettings::Tier::Native, bytes, f, 1'000'000'000);
        below = interp[0].depth - 8;
        interp[1] = run(EngineSettings::Tier::Interpreter, bytes, f, below);
        native[1] = run(EngineSettings::Tier::Native, bytes, f, below);
      });
      SCOPED_TRACE(std::string(f) + " with a guest stack of " + std::to_string(bytes));
      EXPECT_FALSE(interp[0].ok);
      EXPECT_EQ(interp[0].message, "call stack exhausted");
      EXPECT_GT(interp[0].depth, bytes == BIG_STACK ? 100'000 : 1000);
      EXPECT_TRUE(interp[1].ok);
      if (std::string(f) == "rl") {
        uint32_t want = (uint32_t)below;  // one per level, and the sum of (m & 7) below n
        for (int32_t m = 0; m < below; ++m) want += (uint32_t)(m & 7);
        EXPECT_EQ((uint32_t)interp[1].value, want);
      } else {
        EXPECT_EQ(interp[1].value, (interp[1].depth - 1) * (f[1] ? 3 : 2));
      }
      EXPECT_TRUE(interp[0] == native[0]) << native[0].message << " at depth " << native[0].depth << " (interpreter "
                                          << interp[0].depth << ")";
      EXPECT_TRUE(interp[1] == native[1]) << native[1].value << " " << native[1].fuel << " vs " << interp[1].value
                                          << " " << interp[1].fuel;
    }
  }
}

// A module big enough for the native compiler to split its functions into chunks compiled side
// by side: calls between functions far apart (other chunks, both ways), direct and through the
// table, with five arguments (four go in registers), recursion through functions of several
// chunks. Results, fuel left, depth reached and traps are the interpreter's.
TEST(WasmTiers, CallsBetweenChunksOfABigModuleGiveTheInterpretersResults) {
  const int N = 48, FILL = 16;
  std::string t = "(module (type $t (func (param i32) (result i32)))\n(table " + std::to_string(N) +
                  " funcref) (elem (i32.const 0)";
  for (int i = 0; i < N; ++i) t += " $f" + std::to_string(i);
  t += ")\n(global $depth (mut i32) (i32.const 0)) (global $trap_at (mut i32) (i32.const -1))\n";
  // last in the module, called from every chunk
  const char* MIX = R"((func $mix (param i32 i32 i32 i32 i32) (result i32) (local $z i32)
      (local.set $z (i32.add (local.get $z) (i32.rotl (local.get 0) (local.get 2))))
      (i32.xor (i32.add (local.get $z) (i32.mul (local.get 1) (local.get 3))) (i32.shr_u (local.get 4) (i32.const 3)))))";
  for (int i = 0; i < N; ++i) {
    std::string k = std::to_string(i), next = std::to_string((i * 29 + 7) % N);
    t += "(func $f" + k + " (export \"f" + k + "\") (type $t) (local $a i32) (local $b i64)\n";
    t += "  (global.set $depth (i32.add (global.get $depth) (i32.const 1)))\n";
    t += "  (drop (i32.div_s (i32.const 1) (i32.sub (local.get 0) (global.get $trap_at))))\n";
    t += "  (local.set $a (i32.add (local.get 0) (i32.const " + k + ")))\n";
    for (int r = 0; r < FILL; ++r) {
      t += "  (local.set $a (i32.add (i32.mul (local.get $a) (i32.const " + std::to_string(2 * r + 3) +
           ")) (i32.xor (local.get $a) (i32.const " + std::to_string(i * r + 1) + "))))\n";
      t += "  (local.set $b (i64.add (local.get $b) (i64.extend_i32_u (local.get $a))))\n";
    }
    if (i % 4 == 1)
      t += "  (local.set $a (call $mix (local.get $a) (local.get 0) (i32.const " + k +
           ") (i32.wrap_i64 (local.get $b)) (i32.const 77)))\n";
    std::string call = i % 3 == 0 ? "(call_indirect (type $t) (i32.sub (local.get 0) (i32.const 1)) (i32.const " + next + "))"
                                  : "(call $f" + next + " (i32.sub (local.get 0) (i32.const 1)))";
    t += "  (if (result i32) (i32.le_s (local.get 0) (i32.const 0)) (then (i32.wrap_i64 (local.get $b)))\n";
    t += "    (else (i32.add (local.get $a) " + call + "))))\n";
  }
  t += std::string(MIX) + "\n(func (export \"depth\") (result i32) (global.get $depth))\n";
  t += "(func (export \"set_trap\") (param i32) (global.set $trap_at (local.get 0))))";
  const auto bin = wat(t);

  using Outcome = TierOutcome;
  struct Case {
    const char* f;
    int32_t n, trap_at;
    uint64_t fuel;  // 0: from the run before (a share of what it used)
    uint32_t share_num, share_den;
  };
  const uint64_t PLENTY = 1'000'000'000;
  const Case cases[] = {
      {"f0", 300, -1, PLENTY, 0, 0},    {"f0", 300, -1, 0, 1, 1},       // exactly enough
      {"f0", 300, -1, 0, 999, 1000},    {"f0", 300, -1, 0, 1, 2},       // out of fuel half way
      {"f0", 300, -1, 0, 1, 7},         {"f24", 500, -1, PLENTY, 0, 0},
      {"f47", 400, -1, PLENTY, 0, 0},   {"f13", 400, 117, PLENTY, 0, 0},  // divide by zero deep down
      {"f5", 10'000'000, -1, PLENTY, 0, 0},                             // call stack exhausted
  };
  // where each function's code starts: the same for every compile of the module
  std::vector<ptrdiff_t> layout;
  auto run = [&](EngineSettings::Tier tier, const Case& c, uint64_t fuel, size_t* chunks) {
    EngineSettings s;
    s.tier = tier;
    auto e = *Engine::create(s);
    auto m = Module::compile(e, bin.data(), bin.size());
    EXPECT_TRUE(m.ok());
    Outcome o;
    if (!m.ok()) return o;
    if (tier == EngineSettings::Tier::Native) {
      const auto& native = m->info()->native;
      EXPECT_TRUE(native && native->compiled == m->info()->funcs.size());
      *chunks = native ? native->chunks : 0;
      std::vector<ptrdiff_t> at;
      for (size_t i = 0; native && i < native->entry.size(); ++i)
        at.push_back((const uint8_t*)native->entry[i] - (const uint8_t*)native->pages);
      if (layout.empty()) layout = at;
      EXPECT_TRUE(at == layout) << "the code of one module depends on the compile";
    }
    Linker l(e);
    auto pre = prelink(l, *m);
    Store st(e);
    st.set_fuel(PLENTY);
    auto inst = st.instantiate(pre);
    EXPECT_TRUE(inst.ok());
    if (!inst.ok()) return o;
    EXPECT_TRUE(inst->typed_func<void(int32_t)>("set_trap")->call(c.trap_at).ok());
    st.set_fuel(fuel);
    auto r = inst->typed_func<int32_t(int32_t)>(c.f)->call(c.n);
    o.ok = r.ok();
    if (r.ok()) o.value = *r;
    else o.message = r.error().message;
    o.fuel = st.fuel();
    st.set_fuel(PLENTY);
    o.depth = *inst->typed_func<int32_t()>("depth")->call();
    return o;
  };
  uint64_t used = 0;
  size_t chunks = 0;
  for (const Case& c : cases) {
    uint64_t fuel = c.fuel ? c.fuel : used * c.share_num / c.share_den;
    Outcome interp = run(EngineSettings::Tier::Interpreter, c, fuel, &chunks);
    Outcome native = run(EngineSettings::Tier::Native, c, fuel, &chunks);
    SCOPED_TRACE(std::string(c.f) + "(" + std::to_string(c.n) + ") with fuel " + std::to_string(fuel));
    EXPECT_GE(chunks, 3u) << "the module is compiled in one piece: make it bigger";
    EXPECT_TRUE(interp == native) << "native: " << native.ok << " " << native.value << " '" << native.message << "' depth "
                                  << native.depth << " fuel " << native.fuel << "; interpreter: " << interp.ok << " "
                                  << interp.value << " '" << interp.message << "' depth " << interp.depth << " fuel "
                                  << interp.fuel;
    if (c.fuel == PLENTY && interp.ok) used = PLENTY - interp.fuel;
    if (c.n == 10'000'000) EXPECT_EQ(interp.message, "call stack exhausted");
    else if (c.trap_at >= 0) EXPECT_EQ(interp.message, "integer divide by zero");
    else if (c.share_num == c.share_den) EXPECT_TRUE(interp.ok);
    else EXPECT_EQ(interp.message, "all fuel consumed by WebAssembly");
  }
}

// The direct () -> i32 host form: same results, fuel refill and exceptions as a wrapped function.
TEST(WasmHost, DirectI32FunctionRefillsFuelAndMayThrow) {
  struct Ctx {
    int calls = 0, throw_at = -1;
  };
  auto e = make_engine();
  Linker l(e);
  Ctx ctx;
  Linker::HostFnI32 next = [](Caller& c, void* p) -> int32_t {
    auto* x = static_cast<Ctx*>(p);
    if (++x->calls == x->throw_at) throw std::runtime_error("bar feed broke");
    c.set_fuel(1000);
    return x->calls < 50 ? 1 : 0;
  };
  ASSERT_TRUE(l.define_i32("kzx", "next", next, &ctx).ok());
  EXPECT_FALSE(l.define_i32("kzx", "next", next, &ctx).ok()) << "defined twice";
  auto pre = prelink(l, compile(e, R"((module (import "kzx" "next" (func $n (result i32)))
    (func (export "run") (result i32) (local $k i32)
      (block $d (loop $l (br_if $d (i32.eqz (call $n)))
        (local.set $k (i32.add (local.get $k) (i32.const 1))) (br $l)))
      (local.get $k))))"));
  Store s(e);
  auto inst = s.instantiate(pre);
  ASSERT_TRUE(inst.ok());
  s.set_fuel(20);  // less than the loop needs: only the refills carry it
  auto r = inst->typed_func<int32_t()>("run")->call();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 49);
  EXPECT_EQ(ctx.calls, 50);
  // after the last refill: i32.eqz, br_if, local.get (the function's last run)
  EXPECT_EQ(s.fuel(), 1000u - 2 - 1);
  ctx.calls = 0;
  ctx.throw_at = 7;
  s.set_fuel(100);
  auto failed = inst->typed_func<int32_t()>("run")->call();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().is_trap());
  EXPECT_NE(failed.error().message.find("bar feed broke"), std::string::npos);
  EXPECT_EQ(ctx.calls, 7);
}

// The leaf () -> i32 form in both tiers: the fuel it sees at each call, the fuel it hands back
// (down to none: exhaustion right at the call and a few operators after it, and a negative
// value), and a failure (leaf_failed) reaching the caller as the exception it caught, with the
// fuel of the call.
TEST(WasmTiers, LeafI32HostFunctionAgreesOnFuelAndExceptions) {
  const char* MOD = R"((module (import "kzx" "next" (func $n (result i32)))
    (func (export "run") (result i32) (local $k i32)
      (block $d (loop $l (br_if $d (i32.eqz (call $n)))
        (local.set $k (i32.add (local.get $k) (i32.const 1))) (br $l)))
      (local.get $k))))";
  struct Ctx {
    int calls = 0, last = 50, throw_at = -1, kind = 0;
    int64_t refill = 1000, last_fuel = 1000;
    std::vector<int64_t> seen;
  };
  HostLeafI32 next = [](void* p, int64_t fuel) -> LeafI32 {
    auto* x = static_cast<Ctx*>(p);
    try {
      x->seen.push_back(fuel);
      if (++x->calls == x->throw_at) {
        if (x->kind == 1) throw std::logic_error("bar feed out of step");
        if (x->kind == 2) throw std::bad_alloc();
        throw std::runtime_error("bar feed broke");
      }
    } catch (...) {
      return leaf_failed();
    }
    if (x->calls == x->last) return {0, x->last_fuel};
    return {1, x->refill};
  };
  struct Case {
    const char* what;
    int last, throw_at;
    int64_t refill, last_fuel;
    std::string want;  // the result or the failure's text
    uint64_t want_fuel;
    int kind = 0;  // of the exception
  } cases[] = {
      // after the last call: i32.eqz, br_if, local.get
      {"refilled every bar", 50, -1, 1000, 1000, "49", 1000 - 3},
      {"exactly enough after the last call", 50, -1, 1000, 3, "49", 0},
      {"one short after the last call", 50, -1, 1000, 2, "all fuel consumed by WebAssembly", 0},
      {"none right at the call", 50, -1, 1000, 0, "all fuel consumed by WebAssembly", 0},
      {"negative counts as none", 50, -1, 1000, -7, "all fuel consumed by WebAssembly", 0},
      // i32.eqz and br_if are paid, the run of the loop's body is refused with 3 left
      {"less than one round between calls", 50, -1, 5, 5, "all fuel consumed by WebAssembly", 3},
      {"throws", 50, 7, 1000, 1000, "bar feed broke", 0},
      {"throws a logic_error", 50, 7, 1000, 1000, "bar feed out of step", 0, 1},
      {"runs out of memory", 50, 7, 1000, 1000, "bad_alloc", 0, 2},
      {"fails at the first call", 50, 1, 1000, 1000, "bar feed broke", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Outcome {
      std::string result;
      bool trap = false;
      uint64_t fuel = 0;
      std::vector<int64_t> seen;
      bool operator==(const Outcome&) const = default;
    };
    Outcome out[2];
    int k = 0;
    for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
      EngineSettings es;
      es.tier = tier;
      auto e = *Engine::create(es);
      Linker l(e);
      ASSERT_TRUE(l.define_leaf_i32("kzx", "next", next).ok());
      EXPECT_FALSE(l.define_leaf_i32("kzx", "next", next).ok()) << "defined twice";
      auto pre = prelink(l, compile(e, MOD));
      Ctx ctx;
      ctx.last = c.last;
      ctx.throw_at = c.throw_at;
      ctx.kind = c.kind;
      ctx.refill = c.refill;
      ctx.last_fuel = c.last_fuel;
      Store st(e, &ctx);
      auto inst = st.instantiate(pre);
      ASSERT_TRUE(inst.ok());
      if (tier == EngineSettings::Tier::Native) {
        ASSERT_EQ(inst->raw()->module->native->compiled, 1u);
      }
      st.set_fuel(20);  // less than the loop needs: only the refills carry it
      auto r = inst->typed_func<int32_t()>("run")->call();
      out[k].result = r.ok() ? std::to_string(*r) : r.error().message;
      out[k].trap = !r.ok() && r.error().is_trap();
      out[k].fuel = st.fuel();
      out[k].seen = ctx.seen;
      k++;
    }
    EXPECT_NE(out[0].result.find(c.want), std::string::npos) << out[0].result;
    if (c.throw_at < 0) {
      EXPECT_EQ(out[0].fuel, c.want_fuel);
    } else {
      EXPECT_FALSE(out[0].trap);
      ASSERT_EQ(out[0].seen.size(), (size_t)c.throw_at);
      // the exception leaves the fuel the guest had at the call
      EXPECT_EQ(out[0].fuel, (uint64_t)out[0].seen.back());
    }
    EXPECT_TRUE(out[0] == out[1]) << "native: " << out[1].result << " fuel " << out[1].fuel << " calls "
                                  << out[1].seen.size() << "; interpreter: " << out[0].result << " fuel "
                                  << out[0].fuel << " calls " << out[0].seen.size();
  }
}

// A leaf's value is its low half whatever the upper one holds (a sign-extended negative result
// is no failure), and each call reads the store's user data as it stands then, in both tiers.
TEST(WasmTiers, LeafI32ValueIsTheLowHalfAndUserDataIsReadAtEachCall) {
  const char* MOD = R"((module (import "kzx" "next" (func $n (result i32)))
    (func (export "wide") (result i64) (i64.extend_i32_u (call $n)))
    (func (export "sum") (param $k i32) (result i32) (local $s i32)
      (loop $l (local.set $s (i32.add (local.get $s) (call $n)))
        (br_if $l (local.tee $k (i32.sub (local.get $k) (i32.const 1)))))
      (local.get $s))))";
  struct Ctx {
    int64_t value = 0;
    int calls = 0;
  };
  HostLeafI32 next = [](void* p, int64_t) -> LeafI32 {
    auto* x = static_cast<Ctx*>(p);
    ++x->calls;
    return {x->value, 1000};
  };
  const int64_t values[] = {0, 5, -5, INT32_MIN, (int64_t)0xffffffffu, 0x100000007, INT64_MIN + 1, -1};
  for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
    SCOPED_TRACE(tier == EngineSettings::Tier::Native ? "native" : "interpreter");
    EngineSettings es;
    es.tier = tier;
    auto e = *Engine::create(es);
    Linker l(e);
    ASSERT_TRUE(l.define_leaf_i32("kzx", "next", next).ok());
    auto pre = prelink(l, compile(e, MOD));
    Ctx a, b;
    Store st(e, &a);
    auto inst = st.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    if (tier == EngineSettings::Tier::Native) {
      ASSERT_EQ(inst->raw()->module->native->compiled, 2u);
    }
    auto wide = *inst->typed_func<int64_t()>("wide");
    auto sum = *inst->typed_func<int32_t(int32_t)>("sum");
    for (int64_t v : values) {
      SCOPED_TRACE(v);
      a.value = v;
      st.set_fuel(100);
      auto r = wide.call();
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, (int64_t)(uint32_t)v);
    }
    // the same instance after a change of user data, and back
    a.value = 1, b.value = 100;
    a.calls = b.calls = 0;
    st.set_fuel(100);
    EXPECT_EQ(*sum.call(3), 3);
    st.set_user_data(&b);
    st.set_fuel(100);
    EXPECT_EQ(*sum.call(3), 300);
    st.set_user_data(&a);
    st.set_fuel(100);
    EXPECT_EQ(*sum.call(2), 2);
    EXPECT_EQ(a.calls, 5);
    EXPECT_EQ(b.calls, 3);
  }
}

// The direct () -> i32 form re-entered: the host calls back into the guest a few levels deep,
// the innermost level grows the memory, every level sets the fuel. Each caller's frame survives
// the nested calls, the guest goes on with the grown size at once, and both tiers agree on
// results, traps and fuel.
TEST(WasmTiers, DirectI32HostReentersAndGrowsTheMemory) {
  const char* MOD = R"((module (import "kzx" "next" (func $n (result i32)))
    (memory (export "memory") 1)
    (func (export "grow") (result i32) (memory.grow (i32.const 1)))
    (func $rec (export "rec") (param i32) (result i32) (local i32)
      (local.set 1 (i32.mul (local.get 0) (i32.const 3)))
      (i32.add (call $n) (local.get 1)))
    (func (export "run") (result i32) (local i32)
      (local.set 0 (call $rec (i32.const 0)))
      (i32.store (i32.const 65536) (i32.const 7))
      (i32.add (local.get 0) (i32.add (i32.load (i32.const 65536)) (memory.size))))
    (func (export "beyond") (result i32) (drop (call $n)) (i32.load (i32.const 196606)))))";
  struct Ctx {
    Func* rec = nullptr;
    Func* grow = nullptr;
    int level = 0;
  };
  struct Outcome {
    std::string run, beyond;
    uint64_t fuel_run = 0, fuel_beyond = 0;
    bool operator==(const Outcome&) const = default;
  };
  Outcome out[2];
  int k = 0;
  for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
    EngineSettings es;
    es.tier = tier;
    auto e = *Engine::create(es);
    Linker l(e);
    Ctx ctx;
    Linker::HostFnI32 next = [](Caller& c, void* p) -> int32_t {
      auto* x = static_cast<Ctx*>(p);
      int level = ++x->level;
      uint64_t io[1] = {(uint64_t)level};
      auto r = level < 4 ? x->rec->call_raw(io) : x->grow->call_raw(io);
      x->level--;
      if (!r.ok()) throw std::runtime_error(r.error().message);
      c.set_fuel(1000 + (uint64_t)level);
      return (int32_t)io[0];
    };
    ASSERT_TRUE(l.define_i32("kzx", "next", next, &ctx).ok());
    auto pre = prelink(l, compile(e, MOD));
    Store st(e);
    st.set_fuel(100000);
    auto inst = st.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    Func rec = *inst->func("rec"), grow = *inst->func("grow");
    ctx.rec = &rec;
    ctx.grow = &grow;
    auto describe = [](auto&& r) { return r.ok() ? std::to_string(*r) : r.error().message; };
    st.set_fuel(100000);
    out[k].run = describe(inst->typed_func<int32_t()>("run")->call());
    out[k].fuel_run = st.fuel();
    st.set_fuel(100000);
    out[k].beyond = describe(inst->typed_func<int32_t()>("beyond")->call());
    out[k].fuel_beyond = st.fuel();
    EXPECT_EQ(inst->memory("memory")->size(), 3u * 65536) << "tier " << (int)tier;
    k++;
  }
  // 1 (the old size in pages) + 9 + 6 + 3 from the levels, 7 stored in the new page, 2 pages
  EXPECT_EQ(out[0].run, "28");
  // the second run grew to 3 pages: a word across their end is outside
  EXPECT_EQ(out[0].beyond, "out of bounds memory access");
  // the outermost level's 1001, less 2 operators in rec and 10 in run after the call
  EXPECT_EQ(out[0].fuel_run, 989u);
  EXPECT_TRUE(out[0] == out[1]) << out[1].run << " " << out[1].beyond << " " << out[1].fuel_run << " "
                                << out[1].fuel_beyond << " vs " << out[0].fuel_run << " " << out[0].fuel_beyond;
}

// A loop around a host call that re-enters the guest, whose frames overwrite the slots above the
// call's: the loop's counter (kept in a register across the call, unstored) and the operands
// below the call's frame come back intact, in both tiers, with the interpreter's fuel.
TEST(WasmTiers, ValuesKeptAcrossAReenteringHostCallSurviveItsFrames) {
  const char* MOD = R"((module (import "kzx" "next" (func $n (result i32)))
    (func $clobber (export "clobber") (param i32) (result i32) (local i64 i64 i64 i64 i64 i64)
      (local.set 1 (i64.const -1)) (local.set 2 (i64.const -1)) (local.set 3 (i64.const -1))
      (local.set 4 (i64.const -1)) (local.set 5 (i64.const -1)) (local.set 6 (i64.const -1))
      (if (result i32) (local.get 0)
        (then (i32.add (call $clobber (i32.sub (local.get 0) (i32.const 1))) (i32.wrap_i64 (local.get 6))))
        (else (i32.const 0))))
    (func (export "run") (param i32) (result i32) (local $i i32) (local $s i32)
      (loop $l
        (local.set $s (i32.add (local.get $s) (i32.add (i32.rem_s (local.get $i) (i32.const 7)) (call $n))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_s (local.get $i) (local.get 0))))
      (i32.add (i32.mul (local.get $s) (i32.const 1000)) (local.get $i)))))";
  struct Ctx {
    Func* clobber = nullptr;
    int calls = 0;
  };
  std::pair<std::string, uint64_t> out[2];
  int k = 0;
  for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
    EngineSettings es;
    es.tier = tier;
    auto e = *Engine::create(es);
    Linker l(e);
    Ctx ctx;
    Linker::HostFnI32 next = [](Caller&, void* p) -> int32_t {
      auto* x = static_cast<Ctx*>(p);
      uint64_t io[1] = {5};
      auto r = x->clobber->call_raw(io);
      if (!r.ok()) throw std::runtime_error(r.error().message);
      return (x->calls++ & 3) + (int32_t)io[0] + 5;  // clobber(5) gives -5
    };
    ASSERT_TRUE(l.define_i32("kzx", "next", next, &ctx).ok());
    auto pre = prelink(l, compile(e, MOD));
    Store st(e);
    st.set_fuel(1'000'000);
    auto inst = st.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    if (tier == EngineSettings::Tier::Native) {
      ASSERT_EQ(inst->raw()->module->native->compiled, 2u);
    }
    Func clobber = *inst->func("clobber");
    ctx.clobber = &clobber;
    auto r = inst->typed_func<int32_t(int32_t)>("run")->call(50);
    out[k++] = {r.ok() ? std::to_string(*r) : r.error().message, st.fuel()};
  }
  int32_t sum = 0;
  for (int i = 0; i < 50; ++i) sum += i % 7 + (i & 3);
  EXPECT_EQ(out[0].first, std::to_string(sum * 1000 + 50));
  EXPECT_EQ(out[1], out[0]);
}

// A host may hand an i32 argument with bits above the low 32: every tier reads only the low
// half (zero-extension, wrap, and a result that is the argument's own slot).
TEST(WasmTiers, AnI32ArgumentsUpperBitsNeverShow) {
  const char* MOD = R"((module
    (func (export "ext") (param i32) (result i64) (i64.extend_i32_u (local.get 0)))
    (func (export "ext_s") (param i32) (result i64) (i64.extend_i32_s (local.get 0)))
    (func (export "sum") (param i32 i32) (result i64) (i64.extend_i32_u (i32.add (local.get 0) (local.get 1))))
    (memory 1)
    (data (i32.const 16) "\2a\2b")
    ;; as addresses: the upper half must never reach the memory operand
    (func (export "peek") (param i32) (result i64) (i64.load8_u (local.get 0)))
    (func (export "peek_copy") (param i32) (result i64) (local i32)
      (local.set 1 (local.get 0)) (i64.load8_u offset=1 (local.get 1)))
    (func (export "poke") (param i32 i32) (result i64)
      (i32.store8 (local.get 0) (local.get 1)) (i64.load8_u (i32.and (local.get 0) (i32.const 0xffff))))))";
  const uint64_t HIGH = 0xdeadbeef00000000ull;
  struct Case {
    const char* f;
    std::vector<uint64_t> args;
    uint64_t want;
  } cases[] = {
      {"ext", {HIGH | 5}, 5},
      {"ext", {HIGH | 0xfffffffbu}, 0xfffffffbu},
      {"ext_s", {HIGH | 0xfffffffbu}, (uint64_t)-5},
      {"sum", {HIGH | 7, HIGH | 0xffffffffu}, 6},
      {"peek", {HIGH | 16}, 42},
      {"peek_copy", {HIGH | 16}, 43},
      {"poke", {HIGH | 20, HIGH | 0x77}, 0x77},
  };
  for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
    EngineSettings s;
    s.tier = tier;
    auto e = *Engine::create(s);
    Linker l(e);
    auto pre = prelink(l, compile(e, MOD));
    Store st(e);
    st.set_fuel(1000);
    auto inst = st.instantiate(pre);
    ASSERT_TRUE(inst.ok());
    for (const Case& c : cases) {
      std::vector<Value> args;
      for (uint64_t a : c.args) args.push_back(Value{ValType::I32, a});
      auto r = inst->func(c.f)->call(args);
      ASSERT_TRUE(r.ok()) << c.f << ": " << r.error().message;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].bits, c.want) << c.f << " tier " << (int)tier;
    }
  }
}

namespace {

void leb(std::vector<uint8_t>& o, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    o.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void section(std::vector<uint8_t>& m, uint8_t id, const std::vector<uint8_t>& body) {
  m.push_back(id);
  leb(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
}

// (func (export "f") (block (block ... ))) with `depth` blocks of the given opener (block, loop).
std::vector<uint8_t> nested_blocks(size_t depth, uint8_t opener) {
  std::vector<uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  section(m, 1, {0x01, 0x60, 0x00, 0x00});
  section(m, 3, {0x01, 0x00});
  section(m, 7, {0x01, 0x01, 'f', 0x00, 0x00});
  std::vector<uint8_t> body = {0x00};
  body.reserve(3 * depth + 2);
  for (size_t i = 0; i < depth; ++i) body.insert(body.end(), {opener, 0x40});
  body.insert(body.end(), depth + 1, 0x0b);
  std::vector<uint8_t> code = {0x01};
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  section(m, 10, code);
  return m;
}

// One call of spin(x) with `fuel`: its result, trap text and the fuel left.
TierOutcome spin_outcome(const EnginePtr& e, const Module& m, int32_t x, uint64_t fuel) {
  Linker l(e);
  auto pre = prelink(l, m);
  Store s(e);
  auto inst = s.instantiate(pre);
  EXPECT_TRUE(inst.ok());
  s.set_fuel(fuel);
  auto r = inst->typed_func<void(int32_t)>("spin")->call(x);
  TierOutcome o;
  o.ok = r.ok();
  if (!r.ok()) o.message = r.error().message;
  o.fuel = s.fuel();
  return o;
}

}  // namespace

TEST(WasmTiers, AMillionNestedBlocksCompileOrAreRefusedButNeverCrash) {
  for (uint8_t opener : {uint8_t{0x02}, uint8_t{0x03}}) {
    const std::vector<uint8_t> bytes = nested_blocks(1'000'000, opener);
    for (auto tier : {EngineSettings::Tier::Interpreter, EngineSettings::Tier::Native}) {
      EngineSettings s;
      s.tier = tier;
      auto e = *Engine::create(s);
      auto m = Module::compile(e, bytes.data(), bytes.size());
      if (!m.ok()) {
        EXPECT_FALSE(m.error().empty());
        continue;
      }
      Linker l(e);
      auto pre = prelink(l, *m);
      Store st(e);
      st.set_fuel(1000);
      auto inst = st.instantiate(pre);
      ASSERT_TRUE(inst.ok());
      auto r = inst->func("f")->call({});
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  }
}

TEST(WasmModuleCache, ABinaryCompiledAgainIsTranslatedOnceAndBehavesAsFresh) {
  auto e = make_engine();
  const auto walk = wat(WALK), spin = wat(SPIN);
  std::vector<Module> again;
  for (int k = 0; k < 3; ++k) {
    auto m = Module::compile(e, walk.data(), walk.size());
    ASSERT_TRUE(m.ok());
    again.push_back(*m);
  }
  EXPECT_EQ(e->modules_compiled(), 1u);
  EXPECT_EQ(again[1].info().get(), again[0].info().get());
  // no earlier module alive: still kept
  const ModuleInfo* first = again[0].info().get();
  again.clear();
  auto kept = Module::compile(e, walk.data(), walk.size());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->info().get(), first);
  EXPECT_EQ(e->modules_compiled(), 1u);
  // another binary is compiled on its own
  auto other = Module::compile(e, spin.data(), spin.size());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->info().get(), first);
  EXPECT_EQ(e->modules_compiled(), 2u);
  EXPECT_GT(e->module_cache_held(), 0u);

  // Fuel to the unit, a trap's text, success: a cached module's instances behave exactly as a
  // fresh compile's in a new engine.
  auto fresh_engine = make_engine();
  auto fresh = Module::compile(fresh_engine, walk.data(), walk.size());
  ASSERT_TRUE(fresh.ok());
  struct Case {
    int32_t x;
    uint64_t fuel;
  } cases[] = {{100, 14 * 100}, {100, 14 * 100 - 1}, {100, 1 << 20}, {20000, 1 << 30}};
  for (const Case& c : cases) {
    const TierOutcome want = spin_outcome(fresh_engine, *fresh, c.x, c.fuel);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(spin_outcome(e, *kept, c.x, c.fuel), want) << c.x << " " << c.fuel;
  }
  EXPECT_FALSE(spin_outcome(e, *kept, 20000, 1 << 30).ok);
}

TEST(WasmModuleCache, BoundedByBytesLeastRecentlyUsedFirst) {
  EngineSettings s;
  s.tier = test_tier();
  const auto a = wat(SPIN), b = wat(WALK), c = wat(BRANCHY);
  // the size of one module, measured in an engine of its own
  uint64_t one = 0;
  {
    auto probe = *Engine::create(s);
    for (const auto* bin : {&a, &b, &c}) {
      ASSERT_TRUE(Module::compile(probe, bin->data(), bin->size()).ok());
    }
    one = probe->module_cache_held();
  }
  // room for about two of the three
  s.module_cache_bytes = one * 3 / 4;
  auto e = *Engine::create(s);
  auto compile = [&](const std::vector<uint8_t>& bin) { ASSERT_TRUE(Module::compile(e, bin.data(), bin.size()).ok()); };
  compile(a);
  compile(b);
  compile(a);  // a used last: b is the oldest now
  EXPECT_EQ(e->modules_compiled(), 2u);
  compile(c);  // drops b
  EXPECT_LE(e->module_cache_held(), s.module_cache_bytes);
  compile(a);
  EXPECT_EQ(e->modules_compiled(), 3u);
  compile(b);
  EXPECT_EQ(e->modules_compiled(), 4u);
  // nothing kept when the cache is off
  s.module_cache_bytes = 0;
  auto off = *Engine::create(s);
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(Module::compile(off, a.data(), a.size()).ok());
  EXPECT_EQ(off->modules_compiled(), 2u);
  EXPECT_EQ(off->module_cache_held(), 0u);
}

TEST(WasmModuleCache, ThreadsCompilingOneBinaryShareOneTranslation) {
  auto e = make_engine();
  const auto bin = wat(BRANCHY);
  std::vector<const ModuleInfo*> got(8);
  {
    std::vector<std::thread> ts;
    for (size_t k = 0; k < got.size(); ++k)
      ts.emplace_back([&, k] {
        auto m = Module::compile(e, bin.data(), bin.size());
        got[k] = m.ok() ? m->info().get() : nullptr;
      });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(e->modules_compiled(), 1u);
  for (const ModuleInfo* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(got[0], nullptr);
}
