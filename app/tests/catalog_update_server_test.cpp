// The catalogue update over the real program with --serve, a fake chat-completions service on
// 127.0.0.1 and the key in a real Secret Service (with_keyring.sh): a run stopped half-way,
// its resume, and the apply into the user's own catalogue file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ai/catalog/update.h"
#include "ai/tests/catalog_fixture.h"
#include "app/tests/server_fixture.h"
#include "prop/catalog.h"

namespace {

using namespace qbtest;

bool in_keyring_session() { return std::getenv("QB_KEYRING_SESSION") != nullptr; }

qb::Firm firm(const char* json) { return firm_of(json); }

const char* ALPHA = R"({"name":"Alpha Funding","website":"https://alpha.example","markets":["futures"],
  "program":[{"name":"2-Step","accounts":[50000],"fees":[150],"split":80,"phases":[{"target_pct":8},{"target_pct":5}],
    "daily_loss_pct":5,"max_dd_pct":10,"stand":"2026-01-01","source":"https://alpha.example/regeln"}]})";
// The user's own words in the note: the update must keep them.
const char* BETA = R"({"name":"Beta Capital","website":"https://beta.example","markets":["forex_cfd"],
  "note":"Meine Notiz: nur Montag handeln",
  "program":[{"name":"1-Step","accounts":[10000],"fees":[90],"split":85,"phases":[{"target_pct":10}],
    "max_dd_pct":6,"dd":"trail_eod","stand":"2026-02-01","source":"https://beta.example/faq"}]})";
const char* GAMMA = R"({"name":"Gamma","website":"https://gamma.example","markets":["crypto"]})";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CatalogUpdateServer : public ServerFixture {
 protected:
  void SetUp() override {
    if (!in_keyring_session()) GTEST_SKIP() << "keine Schlüsselbund-Sitzung";
    root_ = qb::testing::temp_dir("catalog-srv");
    std::filesystem::create_directories(root_ / "data");
    qb::PropCatalog mine{"2026-05", {firm(ALPHA), firm(BETA), firm(GAMMA)}};
    std::ofstream(root_ / "data" / "prop_catalog.toml") << qb::prop_catalog_to_toml(mine);
    llm_.set_concurrent(true);
    start_program();
    ok("settings_set", {{"model", "test/modell"}, {"base", llm_.base()}});
    ok("set_api_key", {{"key", "sk-test-123"}});
  }

  // Starts prop_update on channel `ch`; returns its call id.
  int start_update(int ch) {
    ws_->send({{"id", ++id_}, {"cmd", "prop_update"}, {"args", {{"progress", {{"__channel", ch}}}}}});
    return id_;
  }
  FakeLlm llm_;
};

TEST_F(CatalogUpdateServer, StoppedResumedAndApplied) {
  const qb::Firm alpha = firm(ALPHA), beta = firm(BETA), gamma = firm(GAMMA);
  Json alpha_changed = full_answer(alpha);
  alpha_changed["program"][0]["split"] = 90;
  alpha_changed["program"][0]["stand"] = "2026-12-01";
  Json delta = full_answer(firm(ALPHA));
  delta["name"] = "Delta Neu";
  delta["website"] = "https://delta.example";
  delta["markets"] = Json::array({"crypto"});
  std::atomic<int> round{1};
  llm_.set_responder([&](const Received& r) -> std::optional<Scripted> {
    const std::string who = asked_for(r);
    if (who == "search")
      return answer_with(R"({"firms":[{"name":"Delta Neu","website":"https://delta.example","markets":["crypto"]}]})", 0.01);
    if (who == "Alpha Funding") return answer_with(alpha_changed.dump(), 0.02);
    if (who == "Beta Capital") return answer_with(full_answer(beta).dump(), 0.02);
    if (who == "Gamma") {
      Json other = full_answer(gamma);
      other["name"] = "Gamma Capital";
      return answer_with(round == 1 ? std::string("Dazu gibt es nichts.") : other.dump(), 0.02);
    }
    if (who == "Delta Neu") return answer_with(delta.dump(), 0.03, round == 1 ? 8000 : 0);
    return std::nullopt;
  });

  // Round 1: three firms have their result, the new one is still being asked: stop.
  const int first = start_update(1);
  int second = 0, cancel = 0;
  Json reply = read_until(first, [&](const Json& m) {
    if (m["done"] == 4 && m["firm"] != "" && !cancel) {
      // Stopped once the new firm's request is with the peer: else it may arrive during round 2
      // and be counted there.
      EXPECT_TRUE(llm_.wait_received(5));
      second = send("prop_update", {{"progress", {{"__channel", 2}}}});
      cancel = send("prop_update_cancel");
    }
  });
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  ASSERT_NE(second, 0);
  EXPECT_EQ(read_until(second)["err"], "Der Katalog wird schon aktualisiert");
  EXPECT_TRUE(read_until(cancel)["ok"].is_null());
  const Json r1 = reply["ok"];
  EXPECT_EQ(r1["cancelled"], true);
  EXPECT_EQ(r1["calls"], 5);
  ASSERT_EQ(r1["results"].size(), 3u) << r1.dump();
  EXPECT_EQ(r1["results"][0]["status"], "changed");
  EXPECT_EQ(r1["results"][1]["status"], "same");
  EXPECT_EQ(r1["results"][2]["status"], "error");
  EXPECT_EQ(r1["results"][2]["error"], "Antwort ohne JSON");
  EXPECT_NEAR(r1["cost"].get<double>(), 0.07, 1e-12);
  EXPECT_EQ(channels_[1].front(), (Json{{"done", 0}, {"total", 4}, {"firm", "Neue Firmen suchen"}}));
  EXPECT_EQ(channels_[1].back(), (Json{{"done", 5}, {"total", 5}, {"firm", ""}}));
  EXPECT_TRUE(channels_[2].empty());

  // Round 2 takes the finished firms over and asks only for Gamma and Delta.
  round = 2;
  const size_t asked_before = llm_.received().size();
  reply = read_until(start_update(3));
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json r2 = reply["ok"];
  EXPECT_EQ(r2["cancelled"], false);
  EXPECT_EQ(r2["calls"], 3);
  std::multiset<std::string> asked;
  const auto got = llm_.received();
  for (size_t i = asked_before; i < got.size(); ++i) asked.insert(asked_for(got[i]));
  EXPECT_EQ(asked, (std::multiset<std::string>{"search", "Gamma", "Delta Neu"}));
  EXPECT_EQ(channels_[3].front(), (Json{{"done", 2}, {"total", 4}, {"firm", "Neue Firmen suchen"}}));
  ASSERT_EQ(r2["results"].size(), 4u);
  EXPECT_EQ(r2["results"][0], r1["results"][0]);
  EXPECT_EQ(r2["results"][2]["error"], "Antwort betrifft Gamma Capital statt Gamma");
  EXPECT_EQ(r2["results"][3]["status"], "new");
  for (const Received& r : got) EXPECT_EQ(r.authorization, "Bearer sk-test-123");

  // Refused entries change nothing.
  const std::string before = read_file(root_ / "data" / "prop_catalog.toml");
  EXPECT_EQ(fail("prop_update_apply", {{"firms", Json::array({r2["results"][3]["firm"], {{"programs", Json::array()}}})}})
                .rfind("Firma: unknown field `programs`", 0),
            0u);
  EXPECT_EQ(read_file(root_ / "data" / "prop_catalog.toml"), before);

  // Apply what the dialog pre-ticks: the changed and the new firm.
  Json accepted = Json::array();
  for (const Json& r : r2["results"])
    if (r["status"] == "new" || r["status"] == "changed") accepted.push_back(r["firm"]);
  ASSERT_EQ(accepted.size(), 2u);
  const Json stand = ok("prop_update_apply", {{"firms", accepted}});
  ASSERT_TRUE(stand.is_string());
  EXPECT_EQ(stand, qb::prop_today_stand());
  auto back = qb::parse_prop_catalog(read_file(root_ / "data" / "prop_catalog.toml"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->stand, stand.get<std::string>());
  ASSERT_EQ(back->firm.size(), 4u);
  EXPECT_EQ(back->firm[0].name, "Alpha Funding");
  EXPECT_EQ(back->firm[0].program[0].split, 90);
  EXPECT_EQ(back->firm[1], beta);  // the user's note is still there
  EXPECT_EQ(back->firm[2], gamma);
  EXPECT_EQ(back->firm[3].name, "Delta Neu");
  EXPECT_EQ(ok("prop_presets")["firms"].size(), 4u);

  // The record was emptied: the next update starts from nothing (and on a new stand anyway).
  reply = read_until(start_update(4));
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(channels_[4].front()["done"], 0);
}

TEST_F(CatalogUpdateServer, ApplyKeepsAUserFileThatDoesNotLoad) {
  const auto file = root_ / "data" / "prop_catalog.toml";
  std::ofstream(file) << "stand = \"2026-05\"\n[[firm]]\nname = \"Kaputt\"\nwebsite = 5\n";
  const std::string before = read_file(file);
  const std::string e = fail("prop_update_apply", {{"firms", Json::array()}});
  EXPECT_EQ(e.rfind("prop_catalog.toml ungültig, mitgelieferter Katalog aktiv: ", 0), 0u) << e;
  EXPECT_NE(e.find("Die Datei bleibt unverändert"), std::string::npos) << e;
  EXPECT_EQ(read_file(file), before);

  // Without a user file the apply creates one from the shipped catalogue.
  std::filesystem::remove(file);
  const Json stand = ok("prop_update_apply", {{"firms", Json::array()}});
  auto back = qb::parse_prop_catalog(read_file(file));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->stand, stand.get<std::string>());
  EXPECT_EQ(back->firm.size(), qb::shipped_prop_catalog().firm.size());
}

}  // namespace
