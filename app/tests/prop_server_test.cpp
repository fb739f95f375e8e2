// The prop-firm commands against the real program with --serve, after a real backtest.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/tests/server_fixture.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;
namespace fs = std::filesystem;

// Writes 200 days of hourly bars into a temporary data folder, starts the program on it and sends
// the prop commands over one WebSocket. The test is a single sequence: refusals before a run, then
// the run that the checks evaluate, then saved presets that add challenges to the check, and at
// the end a deletion and a broken catalogue file. Later steps use the run, the ids and the presets
// left by earlier ones, so the order matters.
class PropServer : public ServerFixture {
 protected:
  void SetUp() override {
    root_ = qb::testing::temp_dir("prop-srv");
    // The first bar is 2024-01-01 00:00 UTC in microseconds. 1704067200 s / 86400 is day 19723
    // since 1970, the value expected below for `first` and `start`. The 4800 bars stay within
    // 2024, which write_wave needs because it puts them all in 2024.kzb.
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 200, 8, 0.004);
    start_program();
  }
};

TEST_F(PropServer, PresetsCheckAndDetailAfterARun) {
  Json cat = ok("prop_presets");
  // These counts, the date and the positions used further down belong to the shipped catalogue, so
  // a change to that catalogue has to be followed here.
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

  Json s = ok("run", {{"req", request(std::string(qb::strategy_templates()[0].source))}});
  ASSERT_TRUE(s.is_object()) << s.dump();

  // Presets: insert with id absent and null, update, refusals.
  Json program{{"name", "Mein 1-Step"}, {"accounts", {50000, 100000}}, {"phases", {{{"target_pct", 8}}}},
               {"max_dd_pct", 6}, {"daily_loss_pct", 3}};
  Json id1 = ok("prop_save", {{"program", program}});
  Json id2 = ok("prop_save", {{"program", program}, {"id", nullptr}});
  ASSERT_TRUE(id1.is_number_integer());
  EXPECT_NE(id1, id2);
  program["name"] = "Geändert";
  // An update answers with the id it was given; an id without a row, such as 9999, is refused and
  // not inserted.
  EXPECT_EQ(ok("prop_save", {{"program", program}, {"id", id2}}), id2);
  EXPECT_EQ(fail("prop_save", {{"program", program}, {"id", 9999}}), "Preset 9999 existiert nicht mehr");
  // The refusals work on copies, so `program` stays valid for the later saves. `target_pct` is
  // accepted inside a phase but not at the top level.
  Json bad = program;
  bad["target_pct"] = 5;
  EXPECT_EQ(fail("prop_save", {{"program", bad}}).rfind("Preset: unknown field `target_pct`", 0), 0u);
  // An own preset without loss limits has none (the editor's empty fields).
  Json open = program;
  // This is the last successful save for id2, so the check below sees that preset without limits
  // and must report `max_dd` as null.
  open.erase("max_dd_pct");
  open.erase("daily_loss_pct");
  EXPECT_EQ(ok("prop_save", {{"program", open}, {"id", id2}}), id2);
  Json invalid = program;
  invalid["max_dd_pct"] = 150;
  EXPECT_EQ(fail("prop_save", {{"program", invalid}}), "Geändert: max_dd: 0 < x ≤ 100");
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
  EXPECT_TRUE(last["rules"]["max_dd"].is_null()) << last["rules"].dump();
  for (const Json& rate : last["stress"]["rates"]) EXPECT_TRUE(rate.is_number()) << last["stress"].dump();
  for (const Json& c : check["challenges"]) {
    EXPECT_EQ(c["passes"].size(), 8u);
    EXPECT_EQ(c["stress"]["rates"].size(), 8u);
  }
  Json crypto = ok("prop_check", {{"markets", {"crypto"}}});
  EXPECT_EQ(crypto["challenges"].size(), 4u);  // presets only: no crypto firm has a program
  Json futures = ok("prop_check", {{"markets", {{{"futures", nullptr}}}}});
  // The four challenges of the own presets count here too, which leaves 8 of the 12 to the
  // catalogue.
  EXPECT_EQ(futures["challenges"].size(), 12u);
  // A market is given as a plain string or as an object with a null value, and its name is
  // case-sensitive.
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
  // The run is still there, so the refusal comes from the deleted preset, whose challenges go with
  // it.
  EXPECT_EQ(fail("prop_detail", {{"id", "custom:" + std::to_string(id1.get<int64_t>()) + "|50000"}, {"size", 1}}),
            "Challenge nicht mehr vorhanden");

  // A refused user catalogue: the shipped one is active, with the warning; the file stays.
  std::ofstream(root_ / "data" / "prop_catalog.toml") << "stand = \"x\"\n[[firm]]\nname = \"A\"\n";
  // The program is not restarted, so the new file takes effect on a running server. The entry has
  // a name but no website, and the missing value is reported with the same text as a wrong prefix,
  // after the firm's name.
  cat = ok("prop_presets");
  EXPECT_EQ(cat["firms"].size(), 77u);
  EXPECT_EQ(cat["warning"], "prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: A: website muss mit https:// beginnen");
  EXPECT_TRUE(fs::exists(root_ / "data" / "prop_catalog.toml"));
}

}  // namespace
