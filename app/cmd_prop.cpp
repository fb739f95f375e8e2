// The prop-firm commands: the catalogue with the user's presets, saving and deleting presets, the
// challenge check of the current run and the detail of one challenge.
#include <optional>
#include <string>
#include <vector>

#include "ai/catalog/update.h"
#include "app/dispatch.h"
#include "app/run_state.h"
#include "app/store/prop_store.h"
#include "app/store/settings_store.h"
#include "prop/check.h"
#include "records/records.h"

namespace qb {

namespace {

// Rows that no longer read as a Program are left out without a message.
std::vector<std::pair<int64_t, Program>> custom_presets_from_rows(std::vector<PresetRow> rows) {
  std::vector<std::pair<int64_t, Program>> out;
  out.reserve(rows.size());
  for (PresetRow& r : rows) {
    auto p = program_from_json(std::string_view(r.json));
    if (p) out.emplace_back(r.id, std::move(*p));
  }
  return out;
}

Result<std::vector<std::pair<int64_t, Program>>> load_custom_presets(App& app) {
  std::vector<PresetRow> rows;
  {
    auto db = app.db.lock();
    QB_TRY(got, list_prop_presets(*db));
    rows = std::move(got);
  }
  return custom_presets_from_rows(std::move(rows));
}

const std::vector<AssetClass>& all_markets() {
  static const std::vector<AssetClass> m{AssetClass::forex_cfd, AssetClass::futures, AssetClass::crypto,
                                         AssetClass::perps};
  return m;
}

Result<std::vector<Challenge>> list_challenges(App& app, const std::vector<AssetClass>& markets) {
  const LoadedCatalog cat = load_prop_catalog(app.data_dir);
  std::vector<Challenge> out;
  CatalogChallenges it(cat.catalog);
  while (auto c = it.next()) {
    bool keep = markets.empty();
    for (AssetClass m : c->markets)
      for (AssetClass want : markets) keep = keep || m == want;
    if (keep) out.push_back(std::move(*c));
  }
  QB_TRY(presets, load_custom_presets(app));
  for (const auto& [id, program] : presets)
    for (Challenge& c : expand_program_sizes(PRESET_FIRM, all_markets(), program, id)) out.push_back(std::move(c));
  return out;
}

Result<PropRunFacts> run_facts(App& app) {
  QB_TRY(run, current_run(app));
  PropRunFacts f;
  f.days = prop_days_from_run(run->result.day_records);
  if (f.days.empty()) return err("Der Run hat keine Handelstage");
  f.hash = run->result.hash;
  f.sizing = run->req.props.sizing;
  f.capital = run->capital;
  return f;
}

Result<Json> run_prop_check(App& app, const std::vector<AssetClass>& markets) {
  QB_TRY(facts, run_facts(app));
  QB_TRY(list, list_challenges(app, markets));
  return prop_check_reply(facts, list);
}

Result<Json> run_prop_detail(App& app, const std::string& id, double size) {
  QB_TRY(facts, run_facts(app));
  QB_TRY(list, list_challenges(app, {}));
  for (const Challenge& c : list)
    if (c.id == id) return prop_detail_reply(facts, c, size);
  return err("Challenge nicht mehr vorhanden");
}

Result<Json> prop_presets_reply(App& app) {
  const LoadedCatalog cat = load_prop_catalog(app.data_dir);
  QB_TRY(presets, load_custom_presets(app));
  Json custom = Json::array();
  for (const auto& [id, program] : presets) {
    Json o = Json::object();
    o["id"] = id;
    o["program"] = program_to_value(program);
    custom.push_back(std::move(o));
  }
  std::string model;
  {
    auto db = app.db.lock();
    auto m = setting_value(*db, "model");
    if (m && *m) model = **m;
  }
  Json firms = Json::array();
  for (const Firm& f : cat.catalog.firm) firms.push_back(firm_to_value(f));
  Json reply = Json::object();
  reply["stand"] = cat.catalog.stand;
  reply["warning"] = cat.warning ? Json(*cat.warning) : Json(nullptr);
  reply["firms"] = std::move(firms);
  reply["custom"] = std::move(custom);
  reply["update_calls"] = cat.catalog.firm.size() + 1;
  reply["max_new"] = MAX_NEW_FIRMS;
  reply["model"] = model;
  return reply;
}

}  // namespace

void register_prop_commands(Registry& r) {
  r.add("prop_presets", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    QB_TRY(reply, prop_presets_reply(app));
    return Reply(std::move(reply));
  });

  r.add("prop_save", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    const Json& pl = a.payload();
    if (!pl.is_object() || !pl.contains("program")) {
      QB_TRY(missing, a.object("program"));
      (void)missing;
    }
    QB_TRY(id, a.opt_i64("id"));
    auto program = program_from_value(pl.at("program"));
    if (!program) return err("Preset: " + program.error());
    if (auto s = validate_preset(*program); !s) return std::move(s).take_error();
    const std::string text = program_to_json(*program);
    auto db = app.db.lock();
    if (id) {
      QB_TRY(changed, update_prop_preset(*db, *id, text));
      // Saving into a preset that was deleted meanwhile must not look like success.
      if (changed == 0) return err("Preset " + std::to_string(*id) + " existiert nicht mehr");
      return Reply(Json(*id));
    }
    QB_TRY(new_id, insert_prop_preset(*db, text));
    return Reply(Json(new_id));
  });

  r.add("prop_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_CHECK(delete_prop_preset(*db, id));
    return Reply(Json(nullptr));
  });

  r.add("prop_check", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(markets, a.record<std::vector<AssetClass>>("markets", [](const Json& v) {
      return asset_class_list_from_value(v);
    }));
    QB_TRY(reply, run_prop_check(app, markets));
    return Reply(std::move(reply));
  });

  r.add("prop_detail", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.text("id"));
    QB_TRY(size, a.num("size"));
    QB_TRY(reply, run_prop_detail(app, id, size));
    return Reply(std::move(reply));
  });
}

}  // namespace qb
