// Optimisations end to end against the real program with --serve: a rustc-built ema_cross over
// two imported synthetic markets, progress on the channel, the stored row, the trial matrix as
// floats, a trial reopened as a plain run, cancelling, one optimisation at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/tests/server_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;

class OptimizeServer : public ServerFixture {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("optimize-srv");
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 60);
    write_wave(root_ / "data" / "csv" / "SLOW" / "1h", 1704067200000000LL, 24 * 60, 6, 0.004);
    start_program();
  }

  // A second socket to the same program.
  std::unique_ptr<WsClient> connect() {
    std::smatch m;
    std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))"));
    const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
  }

  // The whole reply object ({"ok": …} or {"err": …}) of one call.
  Json answer(const std::string& cmd, const Json& args = Json::object()) {
    ws_->send({{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    auto f = ws_->read(std::chrono::seconds(300));
    EXPECT_TRUE(f) << cmd;
    return f ? f->json() : Json();
  }

  Json run_req() const {
    return Json{{"name", "ema_cross.rs"}, {"src", std::string(qb::strategy_templates()[0].source)},
                {"dataset", "csv/WAVE/1h"}, {"tf", ""}, {"from", ""}, {"to", ""}, {"roll", "utc"},
                {"inputs", Json::array()}, {"props", Json::object()}};
  }
  Json opt_req(uint64_t budget, const std::string& validation, bool second_market) const {
    Json markets = Json::array();
    if (second_market) markets.push_back({{"dataset", "csv/SLOW/1h"}, {"tf", ""}});
    return Json{{"run", run_req()},
                {"params", Json::array({{{"name", "fast"}, {"lo", 2}, {"hi", 30}, {"step", 1}},
                                        {{"name", "slow"}, {"lo", 20}, {"hi", 120}, {"step", 1}}})},
                {"method", "sobol"},
                {"budget", budget},
                {"seed", 3},
                {"objectives", Json::array({"Net Profit"})},
                {"constraints", Json::array()},
                {"halving", false},
                {"validation", validation},
                {"markets", markets},
                {"requireAll", false}};
  }

};

TEST_F(OptimizeServer, OptimizeStoreMatrixAndReopenATrial) {
  EXPECT_EQ(floats("opt_matrix").size(), 0u);  // nothing before the first optimisation

  ws_->send({{"id", 50}, {"cmd", "optimize"},
             {"args", {{"req", opt_req(600, "isoos:0.3", true)}, {"progress", {{"__channel", 8}}}}}});
  std::vector<Json> progress;
  Json reply;
  for (;;) {
    auto f = ws_->read(std::chrono::seconds(300));
    ASSERT_TRUE(f);
    Json m = f->json();
    if (m.contains("ch")) {
      EXPECT_EQ(m["ch"], 8);
      progress.push_back(m["msg"]);
      continue;
    }
    reply = m;
    break;
  }
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json s = reply["ok"];
  // None goes out in the first 100 ms, so this small optimisation may send none at all; the
  // long one below waits for its progress.
  for (const Json& p : progress) {
    EXPECT_TRUE(p["done"].is_number_unsigned());
    EXPECT_EQ(p["total"], 2 * 300 + 20 * 2 + 1);
    EXPECT_TRUE(p["rate"].is_number());
  }
  EXPECT_EQ(s["method"], "sobol");
  EXPECT_EQ(s["cases"], Json::array({"csv/WAVE/1h", "csv/SLOW/1h"}));
  EXPECT_EQ(s["goals"], 1);
  EXPECT_EQ(s["criteria"].size(), 67u);
  EXPECT_EQ(s["cancelled"], false);
  EXPECT_TRUE(s["id"].is_number_integer());
  EXPECT_TRUE(std::regex_match(s["hash"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(s["wf"].is_null());
  const size_t trials = s["trials"];
  ASSERT_GT(trials, 100u);
  ASSERT_GT(s["ranking"].size(), 0u);
  EXPECT_EQ(s["oos"].size(), std::min<size_t>(20, s["ranking"].size()));
  for (auto k : {"compile", "load", "opt"}) EXPECT_TRUE(s["timings"][k].is_number());
  EXPECT_EQ(s["req"]["method"], "sobol");
  EXPECT_EQ(s["runs"], trials * 2 + s["oos"].size() * 2 + 1);

  // The stored row and its list entry.
  Json list = answer("list_opts")["ok"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], s["id"]);
  EXPECT_EQ(list[0]["dataset"], "csv/WAVE/1h, csv/SLOW/1h");
  EXPECT_EQ(list[0]["trials"], trials);
  EXPECT_EQ(list[0]["hash"], s["hash"]);
  EXPECT_EQ(list[0]["best"], s["best"]);

  // The matrix: 2 inputs, 67 metrics, 1 score, stability, full, peak.
  const std::vector<double> m = floats("opt_matrix");
  const size_t stride = 2 + 67 + 1 + 3;
  ASSERT_EQ(m.size(), trials * stride);
  const size_t best = s["ranking"][0];
  const double* row = m.data() + best * stride;
  EXPECT_EQ(row[2 + 67], s["best"].get<double>());
  EXPECT_EQ(row[2 + 67 + 2], 1.0);  // full

  // Reopen: the same summary and the stored matrix; deleting leaves an empty list.
  Json opened = answer("open_opt", {{"id", s["id"]}})["ok"];
  EXPECT_EQ(opened["hash"], s["hash"]);
  EXPECT_EQ(opened["ranking"], s["ranking"]);
  EXPECT_EQ(opened["req"], s["req"]);
  const std::vector<double> again = floats("opt_matrix");
  ASSERT_EQ(again.size(), m.size());
  EXPECT_EQ(std::memcmp(again.data(), m.data(), m.size() * 8), 0);
  EXPECT_EQ(answer("open_opt", {{"id", 999}})["err"], "Query returned no rows");

  // One market, whole bars: the best trial opened as a plain backtest gives the same metrics.
  Json single = answer("optimize", {{"req", opt_req(40, "single", false)}, {"progress", {{"__channel", 9}}}});
  while (single.contains("ch")) {
    auto f = ws_->read(std::chrono::seconds(300));
    ASSERT_TRUE(f);
    single = f->json();
  }
  ASSERT_TRUE(single.contains("ok")) << single.dump();
  const std::vector<double> m1 = floats("opt_matrix");
  const size_t b1 = single["ok"]["ranking"][0];
  const double* r1 = m1.data() + b1 * stride;
  Json req = run_req();
  req["inputs"] = Json::array({Json::array({"fast", r1[0]}), Json::array({"slow", r1[1]})});
  Json run = answer("run", {{"req", req}})["ok"];
  ASSERT_TRUE(run.is_object());
  for (size_t k = 0; k < 67; ++k) {
    if (k == 25) continue;  // Monte Carlo drawdown: not computed inside the optimisation
    const Json& v = run["criteria"][k]["value"];
    if (v.is_null())
      EXPECT_FALSE(std::isfinite(r1[2 + k])) << k;  // NaN and infinities travel as null
    else
      EXPECT_EQ(v.get<double>(), r1[2 + k]) << run["criteria"][k]["name"];
  }
  EXPECT_EQ(answer("delete_opt", {{"id", s["id"]}})["ok"], nullptr);
  EXPECT_EQ(answer("list_opts")["ok"].size(), 1u);
}

TEST_F(OptimizeServer, CancelAndOneAtATime) {
  ws_->send({{"id", 70}, {"cmd", "optimize"},
             {"args", {{"req", opt_req(1000000, "single", true)}, {"progress", {{"__channel", 3}}}}}});
  // Wait for the first progress message, so the optimisation is surely running.
  auto f = ws_->read(std::chrono::seconds(120));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->json().contains("ch")) << f->data;
  auto other = connect();
  Json busy = other->call({{"id", 1}, {"cmd", "optimize"},
                           {"args", {{"req", opt_req(10, "single", false)}, {"progress", {{"__channel", 1}}}}}});
  EXPECT_EQ(busy["err"], "Es läuft bereits eine Optimierung");
  EXPECT_EQ(other->call({{"id", 2}, {"cmd", "cancel_optimize"}})["ok"], nullptr);
  Json reply;
  for (;;) {
    auto g = ws_->read(std::chrono::seconds(120));
    ASSERT_TRUE(g);
    reply = g->json();
    if (!reply.contains("ch")) break;
  }
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["cancelled"], true);
  EXPECT_FALSE(reply["ok"].contains("id"));
  const size_t trials = reply["ok"]["trials"];
  // Finished batches only (none when the cancel came during the first); repeated grid points are
  // left out, so a batch may hold fewer than 1,024.
  EXPECT_LT(trials, 1000000u);
  EXPECT_EQ(answer("list_opts")["ok"].size(), 0u);
  EXPECT_EQ(floats("opt_matrix").size(), trials * 73);
  // A cancel before an optimisation does not stop the next one.
  EXPECT_EQ(answer("cancel_optimize")["ok"], nullptr);
  Json next = answer("optimize", {{"req", opt_req(20, "single", false)}, {"progress", {{"__channel", 4}}}});
  while (next.contains("ch")) next = ws_->read(std::chrono::seconds(120))->json();
  EXPECT_EQ(next["ok"]["cancelled"], false);
  EXPECT_EQ(next["ok"]["trials"], 20);
}

}  // namespace
