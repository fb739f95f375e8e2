// The loop service in the application: commands, the stored row, the runner thread and the
// `loop` events, against the fake chat-completions service and a rustc-built strategy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ai/tests/fake_llm.h"
#include "app/dispatch.h"
#include "app/loops.h"
#include "app/store/loop_store.h"
#include <fstream>

#include <cmath>
#include "data/kzb.h"
#include "runner/tests/toolchain_fixture.h"
#include "records/records.h"
#include "sdk/sdk_text.h"

namespace qb {
void register_loop_commands(Registry& r);
namespace {

using nlohmann::json;
using namespace qb::testing;

std::string call_chunk(const std::string& name, const json& args) {
  json tcs = json::array({{{"index", 0}, {"id", "c1"}, {"function", {{"name", name}, {"arguments", args.dump()}}}}});
  return json{{"choices", json::array({{{"delta", {{"tool_calls", tcs}}}}})}}.dump();
}

std::string ema_src() {
  for (const StrategyTemplate& t : strategy_templates())
    if (t.file == "ema_cross.rs") return std::string(t.source);
  return {};
}

// Minute bars of a wave from 2024-03-04 on.
Bars minute_wave(size_t n) {
  Bars b;
  double p = 100;
  for (size_t i = 0; i < n; ++i) {
    const double next = 100 + 8 * std::sin(double(i) / 90.0) + 3 * std::sin(double(i) / 7.0);
    push_bar(b, 1709510400LL * 1'000'000 + int64_t(i) * 60'000'000, p, std::max(p, next) + 0.4,
             std::min(p, next) - 0.4, next, 10);
    p = next;
  }
  return b;
}

class LoopService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir("loop-service");
    std::filesystem::create_directories(root_ / "csv" / "WAVE" / "1m");
    const std::string bytes = encode_bar_file(minute_wave(6 * 1440))->bytes;
    std::ofstream(root_ / "csv" / "WAVE" / "1m" / "2024.kzb", std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
    app_ = std::make_unique<App>(*Db::open(root_ / "app.sqlite"));
    app_->data_dir = root_;
    app_->wasm_runtime = std::make_shared<const WasmRuntime>(*new_wasm_runtime(root_ / "cache", 8));
    app_->set_event_sink([this](const std::string& ev, const json& p) {
      ASSERT_EQ(ev, "loop");
      std::lock_guard l(m_);
      events_.push_back(p);
      cv_.notify_all();
    });
    register_loop_commands(reg_);
    const std::string base = llm_.base();
    set_loop_settings_source([base](App&) -> Result<AiSettings> { return AiSettings{"m", "k", base}; });
  }
  void TearDown() override {
    app_->loops->stop = true;
    wait_end();
    set_loop_settings_source(nullptr);
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    Args a(cmd, args);
    auto r = reg_.find(cmd)->body(*app_, a);
    return r.ok() ? json{{"ok", r->value}} : json{{"err", r.error()}};
  }
  // Waits until an "end" event arrived (or 120 s passed) and gives all events so far.
  std::vector<json> wait_end() {
    std::unique_lock l(m_);
    auto ended = [&] {
      for (auto& e : events_)
        if (e["type"] == "end") return true;
      return false;
    };
    cv_.wait_for(l, std::chrono::seconds(120), [&] {
      return ended() || !app_->loops->running.with([](std::optional<int64_t>& s) { return s.has_value(); });
    });
    // The runner frees the slot just before it sends "end": give that event a moment.
    if (!ended()) cv_.wait_for(l, std::chrono::seconds(2), ended);
    return events_;
  }
  json plan(const std::string& dataset = "csv/WAVE/1m") const {
    Plan p;
    p.name = "Wellen";
    p.markets = {{dataset, ""}};
    p.targets = {{"Closed Trades", 0.0, std::nullopt, std::nullopt, std::nullopt}};
    p.families = 1;
    p.budget = 8;
    p.count = 1;
    return plan_to_value(p);
  }

  EnvVar home_{"CARGO_HOME", real_cargo_home().string()};
  std::filesystem::path root_;
  qbtest::FakeLlm llm_;
  std::unique_ptr<App> app_;
  Registry reg_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

TEST_F(LoopService, StartRunsToDoneStoresAndOpensTheFind) {
  EXPECT_EQ(call("loop_start", {{"plan", json::object()}})["err"], "Märkte: 1 bis 5, nicht 0");
  // The model's first answer comes late, so the loop is surely running while we look.
  qbtest::Scripted s = qbtest::sse({call_chunk("strategy_write", {{"name", "a_idee.rs"}, {"src", ema_src()}})});
  s.pieces.insert(s.pieces.begin(), qbtest::Piece{"", 700});
  llm_.push(s);
  json started = call("loop_start", {{"plan", plan()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const int64_t id = started["ok"];
  json row = call("loop_list")["ok"];
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["status"], "running");
  EXPECT_EQ(call("loop_start", {{"plan", plan()}})["err"], "Es läuft bereits ein Loop");
  EXPECT_EQ(call("loop_delete", {{"id", id}})["err"], "Loop läuft noch: erst stoppen");
  auto events = wait_end();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), (json{{"type", "end"}, {"id", id}}));
  const json& last_saved = events[events.size() - 2];
  EXPECT_EQ(last_saved["type"], "saved");
  EXPECT_EQ(last_saved["state"]["status"], "done");
  EXPECT_EQ(events[0]["type"], "step");
  size_t saved = 0;
  for (auto& e : events) saved += e["type"] == "saved";
  EXPECT_EQ(saved, 2u);  // the attempt and the end
  json got = call("loop_get", {{"id", id}})["ok"];
  EXPECT_EQ(got["status"], "done");
  EXPECT_EQ(got["step"], "");
  ASSERT_EQ(got["attempts"].size(), 1u);
  EXPECT_EQ(got["attempts"][0]["result"], "pass");
  EXPECT_EQ(call("loop_list")["ok"][0]["found"], 1);
  json req = call("loop_open", {{"id", id}, {"attempt", 0}, {"market", 0}})["ok"];
  EXPECT_EQ(req["name"], "a_idee.rs");
  EXPECT_EQ(req["dataset"], "csv/WAVE/1m");
  EXPECT_EQ(req["inputs"].size(), 2u);
  EXPECT_EQ(call("loop_open", {{"id", id}, {"attempt", 1}, {"market", 0}})["err"], "kein solcher Versuch");
  EXPECT_EQ(call("loop_open", {{"id", id}, {"attempt", 0}, {"market", 1}})["err"], "kein solcher Markt");
  // A resumed loop that is done ends at once, still with "saved" and "end".
  {
    std::lock_guard l(m_);
    events_.clear();
  }
  EXPECT_EQ(call("loop_resume", {{"id", id}, {"extra", 30}}), (json{{"ok", nullptr}}));
  events = wait_end();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["state"]["status"], "done");
  EXPECT_EQ(events[1]["type"], "end");
  EXPECT_EQ(call("loop_delete", {{"id", id}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("loop_delete", {{"id", id}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("loop_get", {{"id", id}})["err"].get<std::string>().substr(0, 7 + std::to_string(id).size()),
            "Loop " + std::to_string(id) + ": ");
}

TEST_F(LoopService, RowLeftRunningByAKilledProgramResumes) {
  // What a program killed mid-attempt leaves behind: the row still "running" with the state of
  // its last stored attempt.
  auto p = plan_from_value(plan());
  ASSERT_TRUE(p.ok());
  State s = new_loop_state(*p);
  s.status = "running";
  s.plan.count = 2;
  s.elapsed_ms = 25.5 * 60000;
  Attempt a;
  a.n = 1;
  a.result = "compile";
  a.note = "Kein strategy_write.";
  s.attempts.push_back(a);
  Family f;
  f.score = -1;
  f.active = true;
  f.stale = 1;
  s.families.push_back(f);
  s.stale = 1;
  int64_t id = 0;
  {
    auto db = app_->db.lock();
    id = *save_loop_row(*db, std::nullopt, s);
  }
  EXPECT_EQ(call("loop_list")["ok"][0]["status"], "stopped");
  EXPECT_EQ(call("loop_get", {{"id", id}})["ok"]["status"], "stopped");
  llm_.set_default(qbtest::sse({call_chunk("strategy_write", {{"name", "b_idee.rs"}, {"src", ema_src()}})}));
  EXPECT_EQ(call("loop_resume", {{"id", id}, {"extra", 30}}), (json{{"ok", nullptr}}));
  auto events = wait_end();
  json got = call("loop_get", {{"id", id}})["ok"];
  EXPECT_DOUBLE_EQ(got["plan"]["minutes"].get<double>(), 55.5);
  ASSERT_GE(got["attempts"].size(), 2u);
  EXPECT_EQ(got["attempts"][0]["result"], "compile");
  EXPECT_EQ(got["attempts"][1]["n"], 2);
  EXPECT_EQ(got["attempts"][1]["result"], "pass");
  // count 2: the same code again is a repeat each time, so the resumed loop stalls.
  EXPECT_EQ(got["status"], "stalled");
  EXPECT_EQ(events.back()["type"], "end");
}

TEST_F(LoopService, MarketsThatCannotLoadFail) {
  json started = call("loop_start", {{"plan", plan("csv/FEHLT/1m")}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto events = wait_end();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "saved");
  EXPECT_EQ(events[0]["state"]["status"], "failed");
  EXPECT_FALSE(events[0]["state"]["error"].get<std::string>().empty());
  EXPECT_EQ(events[1]["type"], "end");
  // The slot is free again.
  llm_.set_default(qbtest::sse({call_chunk("strategy_write", {{"name", "a_idee.rs"}, {"src", ema_src()}})}));
  {
    std::lock_guard l(m_);
    events_.clear();
  }
  EXPECT_TRUE(call("loop_start", {{"plan", plan()}}).contains("ok"));
  wait_end();
}

TEST_F(LoopService, WithoutSettingsNothingIsStored) {
  set_loop_settings_source([](App&) -> Result<AiSettings> { return err("Kein API-Key: Einstellungen (Zahnrad) öffnen"); });
  EXPECT_EQ(call("loop_start", {{"plan", plan()}})["err"], "Kein API-Key: Einstellungen (Zahnrad) öffnen");
  EXPECT_TRUE(call("loop_list")["ok"].empty());
}

}  // namespace
}  // namespace qb
