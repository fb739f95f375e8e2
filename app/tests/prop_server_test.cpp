// The prop-firm commands against the real program with --serve, after a real backtest.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/tests/program.h"
#include "app/tests/ws_client.h"
#include "data/bars.h"
#include "data/kzb.h"
#include "runner/tests/toolchain_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Hourly bars of a slow rising wave over 200 days.
void write_wave(const fs::path& folder, int64_t first, size_t n) {
  fs::create_directories(folder);
  qb::Bars bars;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    double p = 100 + 0.004 * x + 8 * std::sin(x / 20.0) + 0.3 * std::sin(x * 1.7);
    qb::push_bar(bars, first + static_cast<int64_t>(i) * 3600000000LL, p, p + 0.5, p - 0.5, p + 0.1, 10);
  }
  const std::string bytes = qb::encode_bar_file(bars)->bytes;
  std::ofstream(folder / "2024.kzb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class PropServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("prop-srv");
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 200);
    prog_ = Program::start(root_ / "data", {}, {{"CARGO_HOME", qb::testing::real_cargo_home().string()}});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")))
        << prog_.line;
    uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws_ = WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
    ASSERT_TRUE(ws_);
  }
  void TearDown() override { prog_.stop(); }

  Json call(const std::string& cmd, const Json& args) {
    ws_->send({{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    auto f = ws_->read(std::chrono::seconds(120));
    EXPECT_TRUE(f) << cmd;
    return f ? f->json() : Json();
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json j = call(cmd, args);
    EXPECT_TRUE(j.contains("ok")) << cmd << ": " << j.dump();
    return j.value("ok", Json());
  }
  std::string fail(const std::string& cmd, const Json& args = Json::object()) {
    Json j = call(cmd, args);
    EXPECT_TRUE(j.contains("err")) << cmd << ": " << j.dump();
    return j.value("err", std::string());
  }

  fs::path root_;
  Program prog_;
  std::unique_ptr<WsClient> ws_;
  int id_ = 0;
};

TEST_F(PropServer, PresetsCheckAndDetailAfterARun) {
  Json cat = ok("prop_presets");
  EXPECT_EQ(cat["firms"].size(), 77u);
  EXPECT_EQ(cat["update_calls"], 78);
  EXPECT_EQ(cat["max_new"], 20);
  EXPECT_EQ(cat["stand"], "2026-12-13");
  EXPECT_TRUE(cat["warning"].is_null());
  EXPECT_EQ(cat["custom"], Json::array());
  EXPECT_EQ(cat["model"], "");
  EXPECT_TRUE(cat["firms"][0].contains("website"));
  EXPECT_FALSE(cat["firms"][1].contains("program"));  // a firm without programs
  EXPECT_EQ(cat["firms"][0]["program"][0]["name"], "2-Step");

  EXPECT_EQ(fail("prop_check", {{"markets", Json::array()}}), "noch kein Run");
  EXPECT_EQ(fail("prop_detail", {{"id", "FTMO|2-Step|100000"}, {"size", 1}}), "noch kein Run");

  const std::string ema = std::string(qb::strategy_templates()[0].source);
  Json req{{"name", "ema_cross.rs"}, {"src", ema}, {"dataset", "csv/WAVE/1h"}, {"tf", ""}, {"from", ""},
           {"to", ""}, {"roll", "utc"}, {"inputs", Json::array()}, {"props", Json::object()}};
  Json s = ok("run", {{"req", req}});
  ASSERT_TRUE(s.is_object()) << s.dump();

  // Presets: insert with id absent and null, update, refusals.
  Json program{{"name", "Mein 1-Step"}, {"accounts", {50000, 100000}}, {"phases", {{{"target_pct", 8}}}},
               {"max_dd_pct", 6}, {"daily_loss_pct", 3}};
  Json id1 = ok("prop_save", {{"program", program}});
  Json id2 = ok("prop_save", {{"program", program}, {"id", nullptr}});
  ASSERT_TRUE(id1.is_number_integer());
  EXPECT_NE(id1, id2);
  program["name"] = "Geändert";
  EXPECT_EQ(ok("prop_save", {{"program", program}, {"id", id2}}), id2);
  EXPECT_EQ(fail("prop_save", {{"program", program}, {"id", 9999}}), "Preset 9999 existiert nicht mehr");
  Json bad = program;
  bad["target_pct"] = 5;
  EXPECT_EQ(fail("prop_save", {{"program", bad}}).rfind("Preset: unknown field `target_pct`", 0), 0u);
  Json invalid = program;
  invalid.erase("max_dd_pct");
  EXPECT_EQ(fail("prop_save", {{"program", invalid}}), "Geändert: max_dd fehlt");
  EXPECT_NE(fail("prop_save", Json::object()).find("`program`"), std::string::npos);
  cat = ok("prop_presets");
  ASSERT_EQ(cat["custom"].size(), 2u);
  EXPECT_EQ(cat["custom"][1]["id"], id2);
  EXPECT_EQ(cat["custom"][1]["program"]["name"], "Geändert");

  Json check = ok("prop_check", {{"markets", Json::array()}});
  ASSERT_TRUE(check.is_object()) << check.dump();
  // 19 catalogue challenges and two presets of two sizes each.
  ASSERT_EQ(check["challenges"].size(), 23u);
  EXPECT_EQ(check["sizes"].size(), 8u);
  EXPECT_EQ(check["first"], 19723);
  EXPECT_GT(check["days"].get<int>(), 100);
  EXPECT_TRUE(check["ms"].is_number());
  const Json& last = check["challenges"].back();
  EXPECT_EQ(last["firm"], "Eigene");
  EXPECT_EQ(last["id"], "custom:" + std::to_string(id2.get<int64_t>()) + "|100000");
  EXPECT_EQ(last["markets"].size(), 4u);
  for (const Json& c : check["challenges"]) {
    EXPECT_EQ(c["passes"].size(), 8u);
    EXPECT_EQ(c["stress"]["rates"].size(), 8u);
  }
  Json crypto = ok("prop_check", {{"markets", {"crypto"}}});
  EXPECT_EQ(crypto["challenges"].size(), 4u);  // presets only: no crypto firm has a program
  Json futures = ok("prop_check", {{"markets", {{{"futures", nullptr}}}}});
  EXPECT_EQ(futures["challenges"].size(), 12u);
  EXPECT_NE(fail("prop_check", {{"markets", {"Futures"}}}).find("unknown variant `Futures`"), std::string::npos);

  const Json& ftmo = check["challenges"][3];
  EXPECT_EQ(ftmo["id"], "FTMO|2-Step|100000");
  Json d = ok("prop_detail", {{"id", ftmo["id"]}, {"size", ftmo["size"]}});
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d["account"], 100000.0);
  EXPECT_EQ(d["fan"].size(), 40u);
  EXPECT_EQ(d["t"].size(), d["eq"].size());
  EXPECT_EQ(d["start"], 19723);
  EXPECT_EQ(ok("prop_detail", {{"id", ftmo["id"]}, {"size", 1}})["fan"], d["fan"]);
  EXPECT_EQ(fail("prop_detail", {{"id", "Nope|X|1"}, {"size", 1}}), "Challenge nicht mehr vorhanden");

  EXPECT_EQ(ok("prop_delete", {{"id", id1}}), nullptr);
  EXPECT_EQ(ok("prop_delete", {{"id", 12345}}), nullptr);
  EXPECT_EQ(ok("prop_presets")["custom"].size(), 1u);
  EXPECT_EQ(fail("prop_detail", {{"id", "custom:" + std::to_string(id1.get<int64_t>()) + "|50000"}, {"size", 1}}),
            "Challenge nicht mehr vorhanden");

  // A refused user catalogue: the shipped one is active, with the warning; the file stays.
  std::ofstream(root_ / "data" / "prop_catalog.toml") << "stand = \"x\"\n[[firm]]\nname = \"A\"\n";
  cat = ok("prop_presets");
  EXPECT_EQ(cat["firms"].size(), 77u);
  EXPECT_EQ(cat["warning"], "prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: A: website muss mit https:// beginnen");
  EXPECT_TRUE(fs::exists(root_ / "data" / "prop_catalog.toml"));
}

}  // namespace
