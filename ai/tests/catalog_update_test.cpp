// The catalogue update: schemas, answer reading, the differences of one firm, the new-firm
// search, the stored record, and whole runs against a fake chat-completions service.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "ai/catalog/update.h"
#include "ai/tests/catalog_fixture.h"

namespace qb {
namespace {

using qbtest::FakeLlm;
using qbtest::Piece;
using qbtest::Received;
using qbtest::Scripted;
using qbtest::answer_with;
using qbtest::asked_for;
using qbtest::full_answer;
using qbtest::sse;

Json J(const char* text) { return Json::parse(text); }

Firm firm(const char* json) { return qbtest::firm_of(json); }

const char* ALPHA = R"({"name":"Alpha Funding","website":"https://alpha.example","markets":["futures"],
  "note":"Altes Wort",
  "program":[{"name":"2-Step","accounts":[50000,100000],"fees":[150,300],"split":80,
    "phases":[{"target_pct":8,"min_days":4},{"target_pct":5,"min_days":4}],
    "daily_loss_pct":5,"max_dd_pct":10,"stand":"2026-01-01","source":"https://alpha.example/regeln"},
   {"name":"Instant","accounts":[25000],"fees":[200],"split":70,"max_dd_pct":6,"stand":"2026-01-01",
    "source":"https://alpha.example/instant"}]})";

PropUpdateItem catalogue_item(const char* json) {
  Firm f = firm(json);
  return PropUpdateItem{f, f};
}

std::vector<std::string> paths(const Json& result) {
  std::vector<std::string> out;
  for (const Json& d : result["diffs"]) out.push_back(d["path"]);
  return out;
}

// ---------------------------------------------------------------- schemas

TEST(CatalogSchema, EveryLevelIsStrictWithSortedRequiredLists) {
  const Json s = prop_firm_schema();
  const Json& program = s["properties"]["program"]["items"];
  const Json& phase = program["properties"]["phases"]["items"];
  EXPECT_EQ(phase["required"], J(R"(["max_days","min_days","target","target_pct"])"));
  EXPECT_EQ(program["required"],
            J(R"(["accounts","consistency_pct","currency","daily_loss","daily_loss_pct","dd","dd_lock","fees","max_dd",
                 "max_dd_pct","max_leverage","max_qty","name","not_checked","overnight","phases","source","split",
                 "stand","weekend"])"));
  EXPECT_EQ(s["required"], J(R"(["markets","name","note","program","website"])"));
  for (const Json* level : {&s, &program, &phase}) {
    EXPECT_EQ((*level)["additionalProperties"], false);
    EXPECT_EQ((*level)["type"], "object");
    EXPECT_EQ((*level)["required"].size(), (*level)["properties"].size());
  }
  // Which members admit null.
  const Json null_type = Json{{"type", "null"}};
  EXPECT_EQ(program["properties"]["split"], J(R"({"type":"number"})"));
  for (const char* k : {"daily_loss_pct", "max_dd_pct", "consistency_pct", "max_leverage"})
    EXPECT_EQ(program["properties"][k], nullable_number_schema()) << k;
  EXPECT_EQ(phase["properties"]["target_pct"], J(R"({"type":["number","null"]})"));
  for (const char* k : {"daily_loss", "max_dd", "max_qty"}) EXPECT_EQ(program["properties"][k], amount_schema()) << k;
  EXPECT_EQ(amount_schema()["anyOf"][2], null_type);
  EXPECT_EQ(s["properties"]["markets"]["items"]["enum"], J(R"(["forex_cfd","futures","crypto","perps"])"));
  EXPECT_EQ(value_to_text(prop_new_firms_schema()),
            R"({"additionalProperties":false,"properties":{"firms":{"items":{"additionalProperties":false,)"
            R"("properties":{"markets":{"items":{"enum":["forex_cfd","futures","crypto","perps"],"type":"string"},)"
            R"("type":"array"},"name":{"type":"string"},"website":{"type":"string"}},"required":["markets","name",)"
            R"("website"],"type":"object"},"type":"array"}},"required":["firms"],"type":"object"})");
}

TEST(CatalogSchema, FixedTextsHaveTheirLength) {
  EXPECT_EQ(PROP_CHECK_SYSTEM_PROMPT.size(), 1873u);
  EXPECT_EQ(std::count(PROP_CHECK_SYSTEM_PROMPT.begin(), PROP_CHECK_SYSTEM_PROMPT.end(), '\n'), 10);
  EXPECT_EQ(PROP_SEARCH_SYSTEM_PROMPT.size(), 386u);
}

// ---------------------------------------------------------------- answer reading

TEST(CatalogAnswer, JsonFromFirstOpeningToLastClosingBrace) {
  struct Case {
    const char* text;
    const char* value;  // null: an error starting with `error`
    const char* error;
  };
  const Case cases[] = {
      {"Hier: {\"a\": [1, {\"b\": 2}]} Ende.", R"({"a":[1,{"b":2}]})", nullptr},
      {"{}", "{}", nullptr},
      {"{\"a\":1} {\"b\":2}", nullptr, "Antwort kein gültiges JSON: trailing characters"},
      {"{\"a\": 1", nullptr, "Antwort ohne JSON"},
      {"", nullptr, "Antwort ohne JSON"},
      {"} und dann {", nullptr, "Antwort ohne JSON"},
      {"{nein}", nullptr, "Antwort kein gültiges JSON: "},
  };
  for (const Case& c : cases) {
    auto v = json_in_answer(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(*v, J(c.value));
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().rfind(c.error, 0), 0u) << v.error();
    }
  }
  // An answer nested a million deep is refused by the reader's own depth limit.
  const std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  auto v = json_in_answer(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Antwort kein gültiges JSON: recursion limit exceeded at line 1 column 133");
}

TEST(CatalogAnswer, CostOnlyFromANumber) {
  const std::pair<std::optional<Json>, double> cases[] = {
      {std::nullopt, 0},          {J(R"({"total_tokens":5})"), 0}, {J(R"({"cost":null})"), 0},
      {J(R"({"cost":"0.5"})"), 0}, {J(R"({"cost":0})"), 0},          {J(R"({"cost":0.0123})"), 0.0123},
      {J(R"({"cost":-2})"), -2},   {J("[1]"), 0},
  };
  for (const auto& [usage, want] : cases) EXPECT_EQ(completion_cost(usage), want) << (usage ? usage->dump() : "none");
}

// ---------------------------------------------------------------- one firm

TEST(CatalogDiff, ResultsOfOneFirmCheck) {
  const PropUpdateItem alpha = catalogue_item(ALPHA);
  const Json base = full_answer(firm_to_value(alpha.firm));
  struct Case {
    std::string what;
    std::function<void(Json&)> edit;
    std::string status;  // "" = failure starting with `error`
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"only stands", [](Json& a) { for (Json& p : a["program"]) p["stand"] = "2026-12-01"; }, "same", {}, ""},
      {"whole numbers as integers", [](Json& a) { a["program"][0]["accounts"] = J("[50000, 100000]"); }, "same", {}, ""},
      {"name in other case", [](Json& a) { a["name"] = "ALPHA funding"; }, "same", {}, ""},
      {"name with a blank", [](Json& a) { a["name"] = "Alpha Funding "; }, "", {},
       "Antwort betrifft Alpha Funding  statt Alpha Funding"},
      {"renamed program", [](Json& a) { a["program"][1]["name"] = "Instant Pro"; }, "changed",
       {"Instant Pro", "Instant"}, ""},
      {"one phase changed", [](Json& a) { a["program"][0]["phases"][1]["target_pct"] = 6; }, "changed",
       {"2-Step \u203a phases"}, ""},
      {"note emptied", [](Json& a) { a["note"] = ""; }, "changed", {"note"}, ""},
      {"not verified", [](Json& a) { a["note"] = "nicht verifiziert: Seite offline"; }, "changed", {"note"}, ""},
      {"no programs left", [](Json& a) { a["program"] = Json::array(); }, "changed", {"2-Step", "Instant"}, ""},
      {"several members", [](Json& a) {
         a["website"] = "https://alpha.example/neu";
         a["program"][0]["split"] = 90;
         a["program"][0]["max_dd_pct"] = nullptr;
         a["program"][0]["max_dd"] = 5000;
       }, "changed", {"website", "2-Step \u203a max_dd", "2-Step \u203a max_dd_pct", "2-Step \u203a split"}, ""},
      {"unknown member", [](Json& a) { a["programs"] = Json::array(); }, "", {}, "Antwort passt nicht zum Schema: unknown field `programs`"},
      {"split as text", [](Json& a) { a["program"][0]["split"] = "80"; }, "", {}, "Antwort passt nicht zum Schema: "},
      {"breaks a rule", [](Json& a) { a["website"] = "http://alpha.example"; }, "", {},
       "Alpha Funding: website muss mit https:// beginnen"},
  };
  for (const Case& c : cases) {
    Json answer = base;
    c.edit(answer);
    auto r = prop_firm_result(alpha, answer);
    if (c.status.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ((*r)["status"], c.status) << c.what;
    EXPECT_EQ(paths(*r), c.paths) << c.what << ": " << r->dump();
    EXPECT_EQ((*r)["name"], answer["name"]) << c.what;
    EXPECT_EQ((*r)["firm"]["name"], answer["name"]) << c.what;
  }
}

TEST(CatalogDiff, SidesOfTheDifferences) {
  const PropUpdateItem alpha = catalogue_item(ALPHA);
  Json answer = full_answer(firm_to_value(alpha.firm));
  answer["note"] = "";
  answer["program"][1]["name"] = "Instant Pro";
  auto r = prop_firm_result(alpha, answer);
  ASSERT_TRUE(r) << r.error();
  const Json& d = (*r)["diffs"];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], J(R"({"path":"note","old":"Altes Wort","new":null})"));
  EXPECT_TRUE(d[1]["old"].is_null());
  EXPECT_EQ(d[1]["new"]["name"], "Instant Pro");
  EXPECT_EQ(d[2]["old"]["name"], "Instant");
  EXPECT_TRUE(d[2]["new"].is_null());
  // Keys in ascending order as the record is written.
  EXPECT_EQ(value_to_text(d[0]), R"({"new":null,"old":"Altes Wort","path":"note"})");
}

TEST(CatalogDiff, NewFirmAgainstNothing) {
  PropUpdateItem found{std::nullopt, firm(R"({"name":"Delta Neu","website":"https://delta.example","markets":["crypto"]})")};
  Json answer = full_answer(firm_to_value(firm(ALPHA)));
  answer["name"] = "Delta Neu";
  answer["website"] = "https://delta.example";
  answer["note"] = "";
  auto r = prop_firm_result(found, answer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "new");
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"website", "markets", "2-Step", "Instant"}));
  for (const Json& d : (*r)["diffs"]) EXPECT_TRUE(d["old"].is_null());
  const std::string user = prop_check_user_message("2026-12-19", found.firm);
  EXPECT_EQ(user,
            "Datum (stand): 2026-12-19\nAktueller Katalogeintrag:\n{\n  \"name\": \"Delta Neu\",\n  \"website\": "
            "\"https://delta.example\",\n  \"markets\": [\n    \"crypto\"\n  ]\n}");
}

TEST(CatalogDiff, EqualityIsExact) {
  struct Case {
    const char* a;
    const char* b;
    bool differ;
  };
  const Case cases[] = {
      {"1", "1.0", true},  {"1.0", "1.0", false}, {"\"A\"", "\"a\"", true},
      {"[1,2]", "[2,1]", true}, {R"({"x":1,"y":2})", R"({"y":2,"x":1})", false}, {"null", "null", false},
  };
  for (const Case& c : cases) {
    Json diffs = Json::array();
    const Json a = J(c.a), b = J(c.b);
    prop_diff_entry(diffs, "p", &a, &b);
    EXPECT_EQ(diffs.size(), c.differ ? 1u : 0u) << c.a << " / " << c.b;
  }
  Json diffs = Json::array();
  const Json null_v = nullptr;
  prop_diff_entry(diffs, "absent vs null", nullptr, &null_v);
  prop_diff_entry(diffs, "both absent", nullptr, nullptr);
  EXPECT_EQ(diffs.size(), 1u);
  EXPECT_EQ(find_named_entry(J(R"([3, {"x":1}, {"name":"b"}, {"name":"b","k":2}])"), Json("b")), J(R"({"name":"b"})"));
  EXPECT_EQ(find_named_entry(J(R"([3, {"name":"b"}])"), Json(nullptr)), J("3"));
}

// ---------------------------------------------------------------- new-firm search

TEST(CatalogSearch, FoundFirmsAreFilteredAndCapped) {
  const std::vector<Firm> cat{firm(ALPHA)};
  Json many = Json::array();
  for (int i = 0; i < 25; ++i)
    many.push_back({{"name", "Firma " + std::to_string(i)}, {"website", "https://f.example"}, {"markets", {"perps"}}});
  auto capped = new_firms_from_answer(Json{{"firms", many}}, cat);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), MAX_NEW_FIRMS);
  EXPECT_EQ(capped->back().name, "Firma 19");

  auto picked = new_firms_from_answer(J(R"({"firms":[
      {"name":"ALPHA FUNDING","website":"https://a.example","markets":["futures"]},
      {"name":"Beta","website":"https://b.example","markets":["crypto"]},
      {"name":"BETA","website":"https://b2.example","markets":["crypto"]},
      {"name":"Beta ","website":"https://b3.example","markets":["crypto"]},
      {"name":"Gamma","website":"http://g.example","markets":["crypto"]},
      {"name":"Delta","website":"https://d.example","markets":[]},
      {"name":"  ","website":"https://e.example","markets":["crypto"]},
      {"website":"https://f.example","markets":["crypto"]},
      "Zeta",
      {"name":"Eta","website":"https://h.example","markets":["crypto"],"note":"extra"}]})"),
                                       cat);
  ASSERT_TRUE(picked);
  std::vector<std::string> names;
  for (const Firm& f : *picked) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Beta ", "Eta"}));
  EXPECT_TRUE((*picked)[2].note.empty());  // only name, website and markets are taken
  for (const char* bad : {R"({"firms":{}})", "[]", R"({"firm":[]})"}) {
    auto r = new_firms_from_answer(J(bad), cat);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "firms fehlt");
  }
}

// ---------------------------------------------------------------- firm reader

TEST(CatalogRecord, FirmsAsTheDialogSendsThemBack) {
  struct Case {
    const char* json;
    const char* name;   // read: the firm's name
    const char* error;  // refused: the message begins with this
  };
  const Case cases[] = {
      {R"({"name":"A","website":"https://a.example","markets":["crypto"]})", "A", nullptr},
      {R"(["B","https://b.example"])", "B", nullptr},
      {R"({"name":"C","programs":[]})", nullptr, "unknown field `programs`, expected one of `name`, `website`, `markets`, `note`, `program`"},
      {"5", nullptr, "invalid type: integer `5`, expected struct Firm"},
      {R"({"name":null})", nullptr, "invalid type: null"},
      {R"(["a","b",[],"",[],6])", nullptr, "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto f = firm_from_value(J(c.json));
    if (c.name) {
      ASSERT_TRUE(f) << c.json << ": " << f.error();
      EXPECT_EQ(f->name, c.name);
      EXPECT_TRUE(f->note.empty());
      EXPECT_TRUE(f->program.empty());
    } else {
      ASSERT_FALSE(f) << c.json;
      EXPECT_EQ(f.error().rfind(c.error, 0), 0u) << c.json << ": " << f.error();
    }
  }
}

// ---------------------------------------------------------------- records

TEST(CatalogRecord, WhichStoredRecordIsResumed) {
  const std::string results = R"([{"name":"A","status":"same"}])";
  struct Case {
    std::optional<std::string> stored;
    size_t taken;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"kein json", 0},
      {R"({"complete":false,"results":)" + results + R"(,"stand":"2026-05"})", 1},
      {R"({"complete":true,"results":)" + results + R"(,"stand":"2026-05"})", 0},
      {R"({"complete":false,"results":)" + results + R"(,"stand":"2026-05 "})", 0},
      {R"({"complete":"false","results":)" + results + R"(,"stand":"2026-05"})", 0},
      {R"({"results":)" + results + R"(,"stand":"2026-05"})", 0},
      {R"({"complete":false,"results":{},"stand":"2026-05"})", 0},
      {R"({"complete":false,"results":)" + results + R"(,"stand":5})", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(earlier_prop_results(c.stored, "2026-05").size(), c.taken) << c.stored.value_or("(keiner)");
  const std::string text = prop_update_partial_text("2026-05", {J(R"({"name":"A","status":"same"})")}, false);
  EXPECT_EQ(text, R"({"complete":false,"results":[{"name":"A","status":"same"}],"stand":"2026-05"})");
  EXPECT_EQ(earlier_prop_results(text, "2026-05").size(), 1u);
  EXPECT_EQ(value_to_text(prop_update_progress_value(3, 5, "Beta")), R"({"done":3,"firm":"Beta","total":5})");

  PropUpdateOutcome o;
  o.cost = std::nan("");
  o.calls = 4;
  EXPECT_EQ(value_to_text(prop_update_reply(o)), R"({"calls":4,"cancelled":false,"cost":null,"results":[]})");
  o.cost = 0;
  EXPECT_EQ(prop_update_reply(o)["cost"], J("0.0"));
  const std::string today = prop_today_stand();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
}

TEST(CatalogRecord, EarlierResults) {
  const std::vector<Json> earlier{J(R"({"name":"alpha funding","status":"error","error":"x"})"),
                                  J(R"({"status":"same"})"), J(R"({"name":5,"status":"same"})"),
                                  J(R"({"name":"ALPHA FUNDING","status":"changed"})"),
                                  J(R"({"name":"Alpha Funding","status":"same"})")};
  auto r = find_earlier_prop_result(earlier, "Alpha Funding");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "changed");
  EXPECT_FALSE(find_earlier_prop_result(earlier, "Alpha Funding "));
  std::vector<PropUpdateItem> items;
  push_prop_update_item(items, firm(R"({"name":"Neu","website":"https://n.example","markets":["crypto"]})"));
  push_prop_update_item(items, firm(R"({"name":"NEU","website":"https://n2.example","markets":["crypto"]})"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].firm.website, "https://n.example");
  EXPECT_FALSE(items[0].entry);
}

// ---------------------------------------------------------------- whole runs

const char* BETA = R"({"name":"Beta Capital","website":"https://beta.example","markets":["forex_cfd"],
  "program":[{"name":"1-Step","accounts":[10000],"fees":[90],"split":85,"phases":[{"target_pct":10}],
    "max_dd_pct":6,"dd":"trail_eod","stand":"2026-02-01","source":"https://beta.example/faq"}]})";
const char* GAMMA = R"({"name":"Gamma","website":"https://gamma.example","markets":["crypto"]})";

struct RunLog {
  std::mutex m;
  std::vector<Json> progress;
  std::vector<std::vector<Json>> saves;
};

AiSettings fake_settings(const FakeLlm& llm) { return AiSettings{"test/modell", "sk-test", llm.base()}; }

TEST(CatalogRun, NewChangedSameAndErrorCancelledThenResumed) {
  FakeLlm llm;
  llm.set_concurrent(true);
  const std::vector<Firm> cat{firm(ALPHA), firm(BETA), firm(GAMMA)};
  Json alpha_changed = full_answer(firm_to_value(cat[0]));
  alpha_changed["program"][0]["split"] = 90;
  const Json beta_same = full_answer(firm_to_value(cat[1]));
  Json delta = full_answer(firm_to_value(firm(ALPHA)));
  delta["name"] = "Delta Neu";
  delta["website"] = "https://delta.example";
  const std::string search =
      R"({"firms":[{"name":"Delta Neu","website":"https://delta.example","markets":["crypto"]},
                   {"name":"beta capital","website":"https://beta.example","markets":["crypto"]}]})";
  std::atomic<int> round{1};
  llm.set_responder([&](const Received& r) -> std::optional<Scripted> {
    const std::string who = asked_for(r);
    if (who == "search") return answer_with("Gefunden: " + search, 0.01);
    if (who == "Alpha Funding") return answer_with(alpha_changed.dump(), 0.02);
    if (who == "Beta Capital") return answer_with("```json\n" + beta_same.dump() + "\n```", 0.03);
    if (who == "Gamma") return answer_with("Dazu finde ich nichts.", 0.04);
    // The new firm answers slowly in the first round: the stop comes first.
    if (who == "Delta Neu") return answer_with(delta.dump(), 0.05, round == 1 ? 5000 : 0);
    return std::nullopt;
  });

  RunLog log1;
  PROP_UPDATE_CANCEL.store(false);
  // The stop comes once the fake has the new firm's request: under load it could otherwise
  // arrive after the resume began and count there.
  auto progress = [&llm](RunLog& log, bool stop_after_three) {
    return [&log, &llm, stop_after_three](uint64_t done, uint64_t total, const std::string& f) {
      {
        std::lock_guard l(log.m);
        log.progress.push_back(Json::array({done, total, f}));
      }
      if (stop_after_three && done == 4 && f != "") {
        EXPECT_TRUE(llm.wait_received(5));
        PROP_UPDATE_CANCEL.store(true);
      }
    };
  };
  auto saver = [](RunLog& log) {
    return [&log](const std::vector<Json>& results) {
      std::lock_guard l(log.m);
      log.saves.push_back(results);
    };
  };
  auto first = run_prop_update(fake_settings(llm), cat, "2026-12-19", {}, progress(log1, true), saver(log1));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->cancelled);
  EXPECT_EQ(first->calls, 5u);  // the search and four started checks
  ASSERT_EQ(first->results.size(), 3u);
  EXPECT_EQ(first->results[0]["status"], "changed");
  EXPECT_EQ(paths(first->results[0]), (std::vector<std::string>{"2-Step \u203a split"}));
  EXPECT_EQ(first->results[1]["status"], "same");
  EXPECT_EQ(first->results[2], J(R"({"error":"Antwort ohne JSON","name":"Gamma","status":"error"})"));
  EXPECT_NEAR(first->cost, 0.01 + 0.02 + 0.03 + 0.04, 1e-12);  // the stopped answer reported nothing
  ASSERT_GE(log1.progress.size(), 4u);
  EXPECT_EQ(log1.progress.front(), J(R"([0, 4, "Neue Firmen suchen"])"));
  EXPECT_EQ(log1.progress.back(), J(R"([5, 5, ""])"));
  // Saved lists grow one result at a time, each holding the ones before.
  ASSERT_EQ(log1.saves.size(), 3u);
  for (size_t i = 0; i < log1.saves.size(); ++i) {
    EXPECT_EQ(log1.saves[i].size(), i + 1);
    EXPECT_EQ(log1.progress[i + 1][0], i + 2);
  }
  const std::string stored = prop_update_partial_text("2026-05", first->results, !first->cancelled);

  // The resume asks again only for the firm that failed and the one that got no answer.
  round = 2;
  PROP_UPDATE_CANCEL.store(false);
  const size_t asked_before = llm.received().size();
  RunLog log2;
  auto second = run_prop_update(fake_settings(llm), cat, "2026-12-19", earlier_prop_results(stored, "2026-05"),
                                progress(log2, false), saver(log2));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->cancelled);
  EXPECT_EQ(second->calls, 3u);
  std::multiset<std::string> asked;
  const auto got = llm.received();
  for (size_t i = asked_before; i < got.size(); ++i) asked.insert(asked_for(got[i]));
  EXPECT_EQ(asked, (std::multiset<std::string>{"search", "Gamma", "Delta Neu"}));
  ASSERT_EQ(second->results.size(), 4u);
  EXPECT_EQ(second->results[0], first->results[0]);
  EXPECT_EQ(second->results[1], first->results[1]);
  EXPECT_EQ(second->results[2]["status"], "error");
  EXPECT_EQ(second->results[3]["status"], "new");
  EXPECT_EQ(second->results[3]["name"], "Delta Neu");
  EXPECT_EQ(log2.progress.front(), J(R"([2, 4, "Neue Firmen suchen"])"));
  EXPECT_EQ(log2.progress.back(), J(R"([5, 5, ""])"));

  // The request form: web search, strict schema, nothing else.
  const Json body = Json::parse(got.back().body);
  EXPECT_EQ(body["plugins"], J(R"([{"id":"web","max_results":8}])"));
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["model"], "test/modell");
  std::set<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"messages", "model", "plugins", "response_format", "stream", "stream_options"}));
  for (const auto& r : got) {
    const Json b = Json::parse(r.body);
    if (b["response_format"]["json_schema"]["name"] == "new_firms") {
      EXPECT_EQ(b["messages"][1]["content"], "Bekannte Firmen (3): Alpha Funding, Beta Capital, Gamma");
      EXPECT_EQ(b["messages"][0]["content"], std::string(PROP_SEARCH_SYSTEM_PROMPT));
    }
  }
}

TEST(CatalogRun, FailedSearchIsTheFirstResultAndTheChecksGoOn) {
  FakeLlm llm;
  llm.set_responder([&](const Received& r) -> std::optional<Scripted> {
    if (asked_for(r) == "search") return answer_with(R"({"firms": {}})", 0);
    return answer_with(full_answer(firm_to_value(firm(GAMMA))).dump(), 0);
  });
  PROP_UPDATE_CANCEL.store(false);
  auto out = run_prop_update(fake_settings(llm), {firm(GAMMA)}, "2026-12-19", {}, nullptr, nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0], J(R"({"error":"firms fehlt","name":"Neue Firmen","status":"error"})"));
  EXPECT_EQ(out->results[1]["status"], "same");
  EXPECT_EQ(out->calls, 2u);
  EXPECT_EQ(out->cost, 0);
}

TEST(CatalogRun, AFaultInAWorkerFailsTheRunAfterTheOthersEnded) {
  FakeLlm llm;
  llm.set_responder([&](const Received& r) -> std::optional<Scripted> {
    if (asked_for(r) == "search") return answer_with(R"({"firms": []})", 0);
    return answer_with("keins", 0);
  });
  PROP_UPDATE_CANCEL.store(false);
  std::atomic<int> saved{0};
  auto out = run_prop_update(
      fake_settings(llm), {firm(ALPHA), firm(BETA), firm(GAMMA)}, "2026-12-19", {},
      [](uint64_t, uint64_t, const std::string& f) {
        if (f == "Beta Capital") throw std::runtime_error("Fortschritt kaputt");
      },
      [&](const std::vector<Json>&) { ++saved; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Interner Fehler: Fortschritt kaputt");
  EXPECT_EQ(saved.load(), 2);  // the other firms were still stored and saved
}

TEST(CatalogRun, EmptyCatalogueWithNothingFound) {
  FakeLlm llm;
  llm.push(answer_with(R"({"firms":[]})", 0.5));
  PROP_UPDATE_CANCEL.store(false);
  std::vector<Json> events;
  auto out = run_prop_update(fake_settings(llm), {}, "2026-12-19", {},
                             [&](uint64_t d, uint64_t t, const std::string& f) { events.push_back(Json::array({d, t, f})); },
                             nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(events, (std::vector<Json>{J(R"([0,1,"Neue Firmen suchen"])"), J(R"([1,1,""])")}));
  EXPECT_EQ(out->calls, 1u);
  EXPECT_EQ(out->cost, 0.5);
  EXPECT_EQ(Json::parse(llm.received()[0].body)["messages"][1]["content"], "Bekannte Firmen (0): ");
}

TEST(CatalogRun, StopDuringTheSearchRecordsNothing) {
  FakeLlm llm;
  Scripted slow = answer_with(R"({"firms":[]})", 0, 3000);
  llm.push(slow);
  PROP_UPDATE_CANCEL.store(false);
  // Stopped while the search request is with the service.
  std::thread stopper([&] {
    llm.wait_received(1);
    PROP_UPDATE_CANCEL.store(true);
  });
  auto out = run_prop_update(fake_settings(llm), {firm(GAMMA)}, "2026-12-19", {}, nullptr, nullptr);
  stopper.join();
  PROP_UPDATE_CANCEL.store(false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->results.empty());
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->calls, 1u);
  EXPECT_EQ(llm.received().size(), 1u);
}

}  // namespace
}  // namespace qb
