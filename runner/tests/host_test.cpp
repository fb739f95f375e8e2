// Instantiation of strategy modules: exports, block checks, input values, declaration phase,
// limits and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/float.h"
#include "runner/tests/host_fixture.h"

namespace qb::test {
namespace {

// 26 letters and 5 digits make 31 bytes, the longest name the host accepts; InputNamesAndCount
// adds one more byte and is refused.
const std::string NAME31 = "abcdefghijklmnopqrstuvwxyz01234";

// Four inputs: len (integer 2..200), mult (float 0..5), on (bool), and one with a 31-byte name.
const Holes INPUTS = {
    {"INIT",
     "(call $input (i32.const 100) (i32.const 3) (i32.const 0) (f64.const 10) (f64.const 2) (f64.const 200))\n"
     "(call $input (i32.const 104) (i32.const 4) (i32.const 1) (f64.const 1.5) (f64.const 0) (f64.const 5))\n"
     "(call $input (i32.const 108) (i32.const 2) (i32.const 2) (f64.const 0) (f64.const 0) (f64.const 1))\n"
     "(call $input (i32.const 112) (i32.const 31) (i32.const 1) (f64.const 0) (f64.const -1) (f64.const 1))"},
    {"DATA", "(data (i32.const 100) \"len\\00mult\") (data (i32.const 108) \"on\") (data (i32.const 112) \"" + NAME31 +
                 "\")"}};

// Turns the result into one string so that tables can list success and failure side by side. The
// instance dies on return, which gives its pool slot back before the next case.
std::string fails(const CompiledStrategy& cs, std::vector<NamedValue> inputs = {}) {
  auto r = instantiate_strategy(cs, inputs);
  return r.ok() ? "<ok>" : r.error();
}

TEST(Instantiate, MinimalStrategyDeclaresItsInputs) {
  auto cs = strategy(INPUTS);
  auto r = instantiate_strategy(cs, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // The guest reports where its block lies in its own memory; the offsets of abi:: are added to
  // this address.
  EXPECT_EQ(r->abi, 1024u);
  ASSERT_EQ(r->inputs.size(), 4u);
  EXPECT_EQ(r->inputs[0], (InputInfo{"len", 10, 2, 200, InputKind::Int}));
  EXPECT_EQ(r->inputs[1], (InputInfo{"mult", 1.5, 0, 5, InputKind::Float}));
  EXPECT_EQ(r->inputs[2], (InputInfo{"on", 0, 0, 1, InputKind::Bool}));
  EXPECT_EQ(r->inputs[3].name, NAME31);
  // No values were passed in, so the count of set values in the block is zero although four inputs
  // are declared.
  EXPECT_EQ(r->guest_memory().u32(1024 + abi::OFF_N_SET), 0u);
  EXPECT_EQ(declared_input_names(r->inputs), (std::vector<std::string>{"len", "mult", "on", NAME31}));
}

TEST(Instantiate, WritesTheValuesBeforeInit) {
  // The guest refuses to start unless it sees two values, the second named "mult" = 0.5.
  Holes h = INPUTS;
  // The block starts at 1024, so 1072 is 48 bytes into it and 1608 is 584 bytes in. The name is
  // read as one little-endian word: 0x6d, 0x75, 0x6c, 0x74 in memory order spell "mult", and the
  // zero byte at 1612 ends it. A mismatch traps and comes back as an error from init.
  h["INIT"] +=
      "\n(if (i32.ne (call $r32 (i32.const 32)) (i32.const 2)) (then unreachable))"
      "\n(if (f64.ne (f64.load (i32.const 1072)) (f64.const 0.5)) (then unreachable))"
      "\n(if (i32.ne (i32.load (i32.const 1608)) (i32.const 0x746c756d)) (then unreachable))"
      "\n(if (i32.ne (i32.load8_u (i32.const 1612)) (i32.const 0)) (then unreachable))";
  auto r = instantiate_strategy(strategy(h), std::vector<NamedValue>{{"len", 200}, {"mult", 0.5}});
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(Instantiate, InputValueChecks) {
  auto cs = strategy(INPUTS);
  // The message for an unknown input lists the names in the order of their declaration.
  const std::string all = "len, mult, on, " + NAME31;
  struct Case {
    std::vector<NamedValue> in;
    std::string want;
  } cases[] = {
      {{{"len", 200}, {"mult", 0.5}, {"on", 1}, {NAME31, -1}}, "<ok>"},
      {{{"len", 2}, {"on", 0}}, "<ok>"},
      {{{"len", 2.5}}, "Input `len` = 2.5: erwartet ganze Zahl in [2, 200]"},
      {{{"len", 201}}, "Input `len` = 201: erwartet ganze Zahl in [2, 200]"},
      {{{"len", F64_NAN}}, "Input `len` = NaN: erwartet ganze Zahl in [2, 200]"},
      {{{"mult", 5.5}}, "Input `mult` = 5.5: erwartet Zahl in [0, 5]"},
      {{{"mult", std::numeric_limits<double>::infinity()}}, "Input `mult` = inf: erwartet Zahl in [0, 5]"},
      {{{"on", 0.5}}, "Input `on` = 0.5: erwartet 0 oder 1 in [0, 1]"},
      {{{"len", 5}, {"lenx", 1}}, "unbekannter Input `lenx` (vorhanden: " + all + ")"},
      {{{"le", 1}}, "unbekannter Input `le` (vorhanden: " + all + ")"},
  };
  // Both bounds are inclusive: 2 and 200 pass for len, 201 does not. A NaN must be refused
  // explicitly or by a negated range test, since it is neither below 2 nor above 200. "le" and
  // "lenx" show that a name has to match as a whole, and that a valid len beside an unknown name
  // does not rescue the call.
  for (const auto& c : cases) EXPECT_EQ(fails(cs, c.in), c.want);
  // A strategy without inputs leaves the list in the parentheses empty.
  EXPECT_EQ(fails(strategy(), {{"x", 1}}), "unbekannter Input `x` (vorhanden: )");
}

TEST(Instantiate, InputNamesAndCount) {
  auto cs = strategy(INPUTS);
  const std::string n32 = NAME31 + "5";
  std::string umlauts;
  // The limit counts bytes, not characters: 16 times the two-byte "ä" is 32 bytes and one too
  // many.
  for (int i = 0; i < 16; ++i) umlauts += "ä";
  EXPECT_EQ(fails(cs, {{n32, 0}}), "Input-Name `" + n32 + "`: 1 bis 31 Bytes");
  EXPECT_EQ(fails(cs, {{"", 0}}), "Input-Name ``: 1 bis 31 Bytes");
  EXPECT_EQ(fails(cs, {{umlauts, 0}}), "Input-Name `" + umlauts + "`: 1 bis 31 Bytes");

  std::vector<NamedValue> many;
  // 64 values are still an allowed count, so the complaint is about the first unknown name. The
  // 65th turns it into the count error, which shows that the count is checked before the names.
  for (int i = 0; i < 64; ++i) many.push_back({"v" + std::to_string(i), 1});
  EXPECT_EQ(fails(cs, many), "unbekannter Input `v0` (vorhanden: len, mult, on, " + NAME31 + ")");
  many.push_back({"v64", 1});
  EXPECT_EQ(fails(cs, many), "zu viele Input-Werte (max. 64)");
  // The count is checked before the version.
  EXPECT_EQ(fails(strategy({{"VERSION", "03"}}), many), "zu viele Input-Werte (max. 64)");
}

TEST(Instantiate, BlockAddressAndVersion) {
  // 1028 is divisible by 4 but not by 8, while the accepted addresses 1024 and 50864 are multiples
  // of 8.
  EXPECT_EQ(fails(strategy({{"ABI", "1028"}})), "ABI-Block ungültig");
  // One page: a block ending exactly at the end of the memory is fine, 8 bytes further is not.
  EXPECT_EQ(fails(strategy({{"PAGES", "1"}, {"ABI", std::to_string(65536 - 14672)}})), "<ok>");
  // 50872 is still a multiple of 8, so here the range decides: 50872 + 14672 = 65544, which is 8
  // bytes past the page.
  EXPECT_EQ(fails(strategy({{"PAGES", "1"}, {"ABI", std::to_string(65536 - 14672 + 8)}})), "ABI-Block ungültig");
  // One version lower and one higher are both refused, so the version has to match exactly and is
  // not a minimum.
  EXPECT_EQ(fails(strategy({{"VERSION", "03"}})), "SDK-Version passt nicht zum Host");
  EXPECT_EQ(fails(strategy({{"VERSION", "05"}})), "SDK-Version passt nicht zum Host");
}

TEST(Instantiate, ExportsMustMatch) {
  // The text names the export that did not fit, so the four guests can be told apart by it.
  EXPECT_EQ(fails(guest_file("no_memory.wat")), "Strategie exportiert `memory` nicht passend (fehlt `export!(…)`?)");
  EXPECT_EQ(fails(guest_file("abi_i64.wat")), "Strategie exportiert `kzx_abi` nicht passend (fehlt `export!(…)`?)");
  EXPECT_EQ(fails(guest_file("init_param.wat")),
            "Strategie exportiert `kzx_init` nicht passend (fehlt `export!(…)`?)");
  EXPECT_EQ(fails(guest_file("no_run.wat")), "Strategie exportiert `kzx_run` nicht passend (fehlt `export!(…)`?)");
}

TEST(Instantiate, FailuresInTheDeclarationPhase) {
  // 255 bytes put the two bytes of the "ä" at positions 255 and 256, so a cut at 256 keeps its
  // first byte and loses the second. With the 43 "b" the text has the 300 bytes that the guest
  // announces.
  std::string a255(255, 'a');
  struct Case {
    Holes holes;
    std::string want;
  } cases[] = {
      {{{"INIT", "(call $panic (i32.const 100) (i32.const 14))"}, {"DATA", "(data (i32.const 100) \"boom (Zeile 7)\")"}},
       "Absturz in init: Panic: boom (Zeile 7)"},
      // Cut to 256 bytes in the middle of the "ä": the broken byte reads as U+FFFD.
      {{{"INIT", "(call $panic (i32.const 100) (i32.const 300))"},
        {"DATA", "(data (i32.const 100) \"" + a255 + "ä" + std::string(43, 'b') + "\")"}},
       "Absturz in init: Panic: " + a255 + "\xEF\xBF\xBD"},
      {{{"INIT", "(drop (i32.div_u (i32.const 1) (i32.load (i32.const 0))))"}},
       "Absturz in init: wasm trap: integer divide by zero"},
      {{{"INIT", "unreachable"}}, "Absturz in init: wasm trap: wasm `unreachable` instruction executed"},
      // Growing to exactly 32 MiB is allowed, beyond it the growth fails and marks the limit.
      {{{"INIT", "(if (i32.eq (memory.grow (i32.const 509)) (i32.const -1)) (then (drop (i32.div_u (i32.const 1) "
                 "(i32.const 0)))))"}},
       "<ok>"},
      {{{"INIT", "(if (i32.eq (memory.grow (i32.const 510)) (i32.const -1)) (then unreachable))"}},
       "Absturz in init: Speicherlimit (32 MB) überschritten"},
      // A call of next during the declaration phase gets 0.
      {{{"INIT", "(if (call $next) (then unreachable))"}}, "<ok>"},
  };
  // The growth cases start from three pages: 3 + 509 = 512 pages of 64 KiB are 32 MiB. With 510
  // the growth returns -1 and the guest runs into unreachable, yet the text names the memory
  // limit, because the mark set by the refused growth outranks the trap.
  for (const auto& c : cases) EXPECT_EQ(fails(strategy(c.holes)), c.want);
  // This guest is refused before init is called, hence the prefix for instantiation instead of the
  // one for a crash in init.
  EXPECT_EQ(fails(guest_file("big_memory.wat")), "Instanziierung: Speicherlimit (32 MB) überschritten");
}

TEST(Instantiate, EndlessLoopsRunOutOfStartupFuel) {
  // The loop runs while the module is still being instantiated, so that phase needs a fuel limit
  // too, not just the call of init.
  EXPECT_EQ(fails(guest_file("start_loop.wat")), "Instanziierung: Rechenzeit-Limit überschritten (Endlosschleife?)");
  // Out of fuel wins over the memory limit that was hit before.
  EXPECT_EQ(fails(strategy({{"INIT", "(drop (memory.grow (i32.const 1000))) (loop $x (br $x))"}})),
            "Absturz in init: Rechenzeit-Limit überschritten (Endlosschleife?)");
}

TEST(Instantiate, PoolSlotsAreTakenWithoutWaiting) {
  // Two slots, so that a and b fill the pool.
  auto rt = new_wasm_runtime(scratch_dir() / ".cache", 2);
  ASSERT_TRUE(rt.ok()) << rt.error();
  auto cs = compile_guest(assemble(strategy_text({})), *rt);
  auto a = instantiate_strategy(cs, {});
  auto b = instantiate_strategy(cs, {});
  ASSERT_TRUE(a.ok() && b.ok());
  // Both slots are held by this same thread, so a call that waited for a free one would hang here.
  // It has to fail at once.
  auto c = instantiate_strategy(cs, {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Instanziierung: alle Plätze für Strategie-Instanzen sind belegt; bitte warten, bis andere Läufe enden");
  // Overwriting the result destroys its instance and frees the slot, which the next call then
  // takes.
  a = err("dropped");
  EXPECT_TRUE(instantiate_strategy(cs, {}).ok());
}

// The application's runtime: four instances per processor held at once (batch and optimiser
// workers, forward tests, searches, inspections) still leave slots for trial builds.
TEST(Instantiate, ApplicationPoolOutlastsTheProgramsOwnParallelWork) {
  // hardware_concurrency may return 0 when the number is unknown; the maximum with 1 keeps the
  // expected size at 6 or more.
  const uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const uint32_t n = runtime_instance_count();
  // With 8 processors this asks for 4 * 8 + 2 = 34 slots.
  EXPECT_GE(n, 4 * cpus + 2);
  auto rt = new_wasm_runtime(scratch_dir() / ".cache", n);
  ASSERT_TRUE(rt.ok()) << rt.error();
  auto cs = compile_guest(assemble(strategy_text({})), *rt);
  // Keeps the instances alive together. Without it a slot would be free again after each round and
  // the loop would pass with a pool of one.
  std::vector<StrategyInstance> held;
  for (uint32_t i = 0; i < 4 * cpus + 2; ++i) {
    auto si = instantiate_strategy(cs, {});
    ASSERT_TRUE(si.ok()) << i << ": " << si.error();
    held.push_back(std::move(si).value());
  }
}

TEST(Limiter, MemoryAndTableLimits) {
  GuestState st;
  // The limit itself is still allowed and leaves no mark.
  EXPECT_TRUE(limit_memory_growth(st, 0, GUEST_MEMORY_LIMIT, std::nullopt));
  EXPECT_FALSE(st.mem_limit_hit);
  // One byte more is refused although the declared maximum would permit it.
  EXPECT_FALSE(limit_memory_growth(st, 0, GUEST_MEMORY_LIMIT + 1, GUEST_MEMORY_LIMIT * 2));
  EXPECT_TRUE(st.mem_limit_hit);
  // A later growth within the limit succeeds but does not clear the mark, so an earlier refusal
  // can still explain a crash that follows.
  EXPECT_TRUE(limit_memory_growth(st, 0, 65536, std::nullopt));
  EXPECT_TRUE(st.mem_limit_hit);  // stays set
  // The table limit is inclusive as well. The function gets no state, so a refused table growth
  // leaves no mark.
  EXPECT_TRUE(limit_table_growth(0, 100000, std::nullopt));
  EXPECT_FALSE(limit_table_growth(0, 100001, std::nullopt));
  // The limiter is the given state itself and not a copy, so marks land where map_guest_error
  // reads them.
  EXPECT_EQ(store_limiter(st), &st);
}

TEST(GuestError, TextsInTheirOrder) {
  std::vector<uint8_t> mem(20000, 0);
  // A block address other than 0 makes the test fail if the offsets are not added to it.
  const uint64_t A = 8;
  // Writes the full length but copies at most 256 bytes, the size of the message field.
  auto set_msg = [&](const std::string& m) {
    uint32_t n = static_cast<uint32_t>(m.size());
    std::memcpy(mem.data() + A + abi::OFF_MSG_LEN, &n, 4);
    std::memcpy(mem.data() + A + abi::OFF_MSG, m.data(), std::min<size_t>(m.size(), 256));
  };
  GuestMemory gm{mem.data(), mem.size()};
  const wasm::CallError fuel{wasm::TrapCode::OutOfFuel, "all fuel consumed by WebAssembly"};
  const wasm::CallError unreach{wasm::TrapCode::Unreachable, "x"};
  const wasm::CallError other{wasm::TrapCode::None, "host function failed"};
  GuestState st;
  // The message length is still 0, so the trap is described. The text follows from the trap code;
  // the "x" of the error does not appear.
  EXPECT_EQ(map_guest_error(st, gm, A, unreach, "in init"),
            "Absturz in init: wasm trap: wasm `unreachable` instruction executed");
  // Without a trap code the error's own message is used.
  EXPECT_EQ(map_guest_error(st, gm, A, other, "X"), "Absturz X: host function failed");
  set_msg("kaputt (Zeile 3)");
  // From here causes are added one by one and the stronger one wins: a panic message over the
  // trap, the memory mark over the panic, exhausted fuel over both. The earlier causes stay set,
  // which is what makes the order visible.
  EXPECT_EQ(map_guest_error(st, gm, A, unreach, "in init"), "Absturz in init: Panic: kaputt (Zeile 3)");
  st.mem_limit_hit = true;
  EXPECT_EQ(map_guest_error(st, gm, A, unreach, "in init"), "Absturz in init: Speicherlimit (32 MB) überschritten");
  EXPECT_EQ(map_guest_error(st, gm, A, fuel, "in init"),
            "Absturz in init: Rechenzeit-Limit überschritten (Endlosschleife?)");
  // A message length beyond the field reads 256 bytes only.
  st.mem_limit_hit = false;
  set_msg(std::string(256, 'x'));
  // 100000 exceeds the field and also the 20000 bytes of memory, so the length must be capped
  // before the read.
  uint32_t big = 100000;
  std::memcpy(mem.data() + A + abi::OFF_MSG_LEN, &big, 4);
  EXPECT_EQ(map_guest_error(st, gm, A, unreach, "c"), "Absturz c: Panic: " + std::string(256, 'x'));
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xC3", "a" + R},
      {"\xE2\x82", R},
      {"\xE2\x82x", R + "x"},
      {"\xFF\xFE", R + R},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\x80z", R + "z"},
  };
  // A sequence that starts well but breaks off gives one replacement: E2 82 becomes one. Bytes
  // that cannot form a valid start give one each: C0 AF becomes two, the surrogate ED A0 80 three.
  // Reading resumes at the byte that broke the sequence, so the "x" and "z" survive.
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.want) << c.in;
  const uint8_t field[8] = {'a', 'b', 0, 'c', 0, 0, 0, 0};
  // The name ends at the first zero byte; the "c" behind it is ignored.
  EXPECT_EQ(read_name_field(field, 8), "ab");
  // Without a zero byte inside the given length, that length ends the name.
  EXPECT_EQ(read_name_field(field, 1), "a");
}

TEST(Inputs, ReadDeclaredInputsIsBounded) {
  std::vector<uint8_t> mem(abi::ABI_BYTES, 0);
  // The guest can write any count into its memory, so reading stops at 64 entries.
  uint32_t n = 1000;
  std::memcpy(mem.data() + abi::OFF_N_INPUTS, &n, 4);
  EXPECT_EQ(read_declared_inputs({mem.data(), mem.size()}, 0).size(), 64u);
  // The memory is exactly one block long. At address 8 the block would end 8 bytes past it, which
  // yields an empty list instead of a partial one.
  EXPECT_TRUE(read_declared_inputs({mem.data(), mem.size()}, 8).empty());
  uint32_t kind = 7;  // unknown kinds read as float
  std::memcpy(mem.data() + abi::OFF_INPUTS + abi::INPUT_KIND, &kind, 4);
  EXPECT_EQ(read_declared_inputs({mem.data(), mem.size()}, 0)[0].kind, InputKind::Float);
  std::vector<InputInfo> list = {{"a", 0, 0, 1, InputKind::Bool}, {"ab", 0, 0, 1, InputKind::Int}};
  // The result points into the list, so the list must outlive it. "ab" is not confused with the
  // "a" before it, and "b" matches no ending.
  EXPECT_EQ(find_input(list, "ab"), &list[1]);
  EXPECT_EQ(find_input(list, "b"), nullptr);
}

}  // namespace
}  // namespace qb::test
