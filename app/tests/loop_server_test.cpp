// The search loops through the real program with --serve: commands and `loop` events over the
// command server, a fake chat-completions service on 127.0.0.1, real rustc builds, the key in a
// real Secret Service (with_keyring.sh), and a program killed in the middle of an attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ai/tests/fake_llm.h"
#include "app/tests/server_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;
using Clock = std::chrono::steady_clock;

bool in_keyring_session() { return std::getenv("QB_KEYRING_SESSION") != nullptr; }

std::string write_chunk(const std::string& id, const std::string& name, const std::string& src) {
  Json tcs = Json::array({{{"index", 0}, {"id", id},
                           {"function", {{"name", "strategy_write"}, {"arguments", Json{{"name", name}, {"src", src}}.dump()}}}}});
  return Json{{"choices", Json::array({{{"delta", {{"tool_calls", tcs}}}}})}}.dump();
}
std::string text_chunk(const std::string& t) {
  return Json{{"choices", Json::array({{{"delta", {{"content", t}}}}})}}.dump();
}
std::string usage_chunk(double cost) {
  return Json{{"choices", Json::array()}, {"usage", {{"total_tokens", 500}, {"cost", cost}}}}.dump();
}

std::string ema_src() {
  for (const auto& t : qb::strategy_templates())
    if (t.file == "ema_cross.rs") return std::string(t.source);
  return {};
}

class LoopServer : public ServerFixture {
 protected:
  void SetUp() override {
    if (!in_keyring_session()) GTEST_SKIP() << "keine Schlüsselbund-Sitzung";
    root_ = qb::testing::temp_dir("loop-srv");
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 150, 8, 0.004);
    start_program();
    configure();
  }
  void configure() {
    reply("settings_set", {{"model", "test/modell"}, {"base", llm_.base()}});
    reply("set_api_key", {{"key", "sk-test-loop"}});
  }
  // The program again on the same data folder, with a new connection.
  void restart() {
    ws_.reset();
    start_program();
  }

  // Sends one command and reads until its reply; `loop` events that come first are kept.
  Json reply(const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++id_;
    ws_->send({{"id", id}, {"cmd", cmd}, {"args", args}});
    for (int guard = 0; guard < 100000; ++guard) {
      auto f = ws_->read(std::chrono::seconds(120));
      if (!f) {
        ADD_FAILURE() << "keine Antwort auf " << cmd;
        return Json();
      }
      Json j = f->json();
      if (j.contains("event")) {
        keep(j);
        continue;
      }
      if (j.value("id", -1) == id) return j;
    }
    return Json();
  }
  Json ok_of(const std::string& cmd, const Json& args = Json::object()) {
    Json j = reply(cmd, args);
    EXPECT_TRUE(j.contains("ok")) << cmd << ": " << j.dump();
    return j.value("ok", Json());
  }
  void keep(const Json& j) {
    ASSERT_EQ(j["event"], "loop") << j.dump();
    events_.push_back(j["payload"]);
  }
  // Reads events until `done` holds for the kept ones (or the time runs out).
  template <class Done>
  bool read_events_until(Done done, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto end = Clock::now() + limit;
    while (!done(events_)) {
      if (Clock::now() > end) return false;
      auto f = ws_->read(std::chrono::seconds(5));
      if (!f) continue;
      Json j = f->json();
      if (j.contains("event")) keep(j);
    }
    return true;
  }
  static bool has_end(const std::vector<Json>& ev) {
    for (const Json& e : ev)
      if (e["type"] == "end") return true;
    return false;
  }

  Json plan(uint64_t count) const {
    return Json{{"name", "Wellen"}, {"markets", Json::array({{{"dataset", "csv/WAVE/1h"}, {"tf", ""}}})},
                {"targets", Json::array({{{"crit", "Closed Trades"}, {"min", 1}}})}, {"families", 1},
                {"budget", 8}, {"count", count}, {"minutes", 30}};
  }

  FakeLlm llm_;
  std::vector<Json> events_;
};

// The step texts, saved states and the end, in the order they came.
std::vector<std::string> outline(const std::vector<Json>& events, int64_t id) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    EXPECT_EQ(e["id"], id) << e.dump();
    const std::string type = e["type"];
    if (type == "step") {
      out.push_back("step " + e["text"].get<std::string>());
    } else if (type == "saved") {
      const Json& s = e["state"];
      out.push_back("saved " + s["status"].get<std::string>() + " " + std::to_string(s["attempts"].size()));
    } else if (type == "end") {
      out.push_back("end");
    } else if (out.empty() || out.back() != "sweep") {
      EXPECT_EQ(type, "sweep");
      out.push_back("sweep");
    }
  }
  return out;
}

TEST_F(LoopServer, RunsToItsEndWithItsEventsInOrder) {
  // Attempt 1: code that does not build, then no further write even after the reminder.
  llm_.push(sse({usage_chunk(0.001), write_chunk("w1", "kaputt.rs", "fn kaputt( {")}));
  llm_.push(sse({text_chunk("Ich weiß nicht weiter.")}));
  llm_.push(sse({text_chunk("Immer noch nicht.")}));
  // Attempt 2: the EMA crossing, which meets the target in and out of sample.
  llm_.push(sse({usage_chunk(0.002), write_chunk("w2", "wellen_a.rs", ema_src())}));

  EXPECT_EQ(reply("loop_start", {{"plan", Json{{"markets", Json::array()}}}})["err"], "Märkte: 1 bis 5, nicht 0");
  const int64_t id = ok_of("loop_start", {{"plan", plan(1)}}).get<int64_t>();
  ASSERT_TRUE(read_events_until(has_end)) << Json(events_).dump(1);

  std::vector<std::string> got = outline(events_, id);
  // Sweep reports are throttled: there may be none between the sweep's step and the comparison.
  std::erase(got, std::string("sweep"));
  const std::vector<std::string> want = {
      "step Versuch 1 · Familie A: Modell schreibt",
      "saved running 1",
      "step Versuch 2 · Familie A: Modell schreibt",
      "step Versuch 2 · Familie A: Sweep über die Input-Bereiche",
      "step Versuch 2: Vergleich mit den Funden",
      "saved running 2",
      "saved done 2",
      "end",
  };
  EXPECT_EQ(got, want);
  uint64_t last_done = 0;
  bool in_sweep = false;
  for (const Json& e : events_) {
    if (e["type"] == "step") in_sweep = e["text"].get<std::string>().ends_with("Sweep über die Input-Bereiche");
    if (e["type"] != "sweep") continue;
    EXPECT_TRUE(in_sweep) << "a sweep report outside the sweep";
    EXPECT_LE(e["done"].get<uint64_t>(), e["total"].get<uint64_t>());
    EXPECT_GE(e["done"].get<uint64_t>(), last_done);
    last_done = e["done"];
  }

  const Json s = ok_of("loop_get", {{"id", id}});
  EXPECT_EQ(s["status"], "done");
  ASSERT_EQ(s["attempts"].size(), 2u);
  EXPECT_EQ(s["attempts"][0]["result"], "compile");
  EXPECT_EQ(s["attempts"][0]["name"], "kaputt.rs");
  EXPECT_NE(s["attempts"][0]["note"].get<std::string>().find("error"), std::string::npos) << s["attempts"][0]["note"];
  EXPECT_EQ(s["attempts"][1]["result"], "pass");
  EXPECT_EQ(s["attempts"][1]["tested"], 8);
  EXPECT_EQ(s["found"].size(), 1u);
  EXPECT_EQ(s["calls"], 4);
  EXPECT_NEAR(s["cost"].get<double>(), 0.003, 1e-12);
  EXPECT_EQ(llm_.received().size(), 4u);
  const Json list = ok_of("loop_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "done");
  EXPECT_EQ(list[0]["found"], 1);

  // The find as a normal backtest over the whole period, with its chosen inputs.
  const Json req = ok_of("loop_open", {{"id", id}, {"attempt", 1}, {"market", 0}});
  EXPECT_EQ(req["name"], "wellen_a.rs");
  EXPECT_EQ(req["inputs"], s["attempts"][1]["x"]);
  const Json summary = ok_of("run", {{"req", req}});
  EXPECT_GT(summary["bars"].get<uint64_t>(), 3000u) << summary.dump().substr(0, 400);
  EXPECT_EQ(reply("loop_open", {{"id", id}, {"attempt", 0}, {"market", 1}})["err"], "kein solcher Markt");
}

TEST_F(LoopServer, ResumesAfterTheProgramWasKilledMidAttempt) {
  llm_.push(sse({write_chunk("w1", "wellen_a.rs", ema_src())}));
  // Attempt 2 waits for its model answer; the program dies meanwhile.
  Scripted slow = sse({write_chunk("w2", "wellen_b.rs", ema_src())});
  slow.pieces.insert(slow.pieces.begin(), Piece{"", 4000});
  llm_.push(slow);
  const int64_t id = ok_of("loop_start", {{"plan", plan(2)}}).get<int64_t>();
  ASSERT_TRUE(read_events_until([](const std::vector<Json>& ev) {
    for (const Json& e : ev)
      if (e["type"] == "step" && e["text"].get<std::string>().starts_with("Versuch 2 ")) return true;
    return false;
  }));
  for (int i = 0; i < 200 && llm_.received().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(llm_.received().size(), 2u);
  const pid_t old = prog_.pid;
  prog_.kill_hard();
  EXPECT_EQ(::kill(old, 0), -1);  // it is gone

  restart();
  // The row the killed program left "running" reads as stopped, with its stored attempt.
  const Json list = ok_of("loop_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "stopped");
  EXPECT_EQ(list[0]["attempts"], 1);
  const Json before = ok_of("loop_get", {{"id", id}});
  EXPECT_EQ(before["status"], "stopped");
  ASSERT_EQ(before["attempts"].size(), 1u);
  EXPECT_EQ(before["attempts"][0]["result"], "pass");

  // Resumed, it goes on with attempt 2 (the same code again: a repeat) and stops on request.
  events_.clear();
  llm_.set_default(sse({write_chunk("w3", "wellen_c.rs", ema_src())}));
  EXPECT_EQ(ok_of("loop_resume", {{"id", id}, {"extra", 30}}), Json(nullptr));
  ASSERT_TRUE(read_events_until([](const std::vector<Json>& ev) {
    for (const Json& e : ev)
      if (e["type"] == "saved" && e["state"]["attempts"].size() >= 2) return true;
    return false;
  }));
  EXPECT_EQ(ok_of("loop_stop"), Json(nullptr));
  ASSERT_TRUE(read_events_until(has_end));
  const Json s = ok_of("loop_get", {{"id", id}});
  EXPECT_EQ(s["status"], "stopped");
  ASSERT_GE(s["attempts"].size(), 2u);
  EXPECT_EQ(s["attempts"][0], before["attempts"][0]);
  EXPECT_EQ(s["attempts"][1]["n"], 2);
  EXPECT_EQ(s["attempts"][1]["result"], "repeat");
  EXPECT_EQ(s["found"].size(), 1u);
  EXPECT_GE(s["elapsedMs"].get<double>(), before["elapsedMs"].get<double>());
  EXPECT_NEAR(s["plan"]["minutes"].get<double>(), 30 + before["elapsedMs"].get<double>() / 60000.0, 1e-9);
  EXPECT_EQ(ok_of("loop_list")[0]["status"], "stopped");
}

}  // namespace
