// The AI-assisted update of the prop-firm catalogue: the run with its progress channel and
// the record kept for a resume, the stop request, and the apply of the accepted firms.
#include <mutex>
#include <string>
#include <vector>

#include "ai/catalog/update.h"
#include "app/chat.h"
#include "app/db.h"
#include "app/store/settings_store.h"
#include "app/dispatch.h"

namespace qb {

namespace {

void send_prop_update_progress(const Channel& channel, uint64_t done, uint64_t total, const std::string& firm) {
  // A page that has gone is no reason to stop the run.
  try {
    channel.send(prop_update_progress_value(done, total, firm));
  } catch (const std::exception&) {
  }
}

void save_prop_update_partial(App& app, const std::string& stand, const std::vector<Json>& results, bool complete) {
  const std::string text = prop_update_partial_text(stand, results, complete);
  auto db = app.db.lock();
  (void)put_setting(*db, PROP_UPDATE_PARTIAL_KEY, text);
}

std::vector<Json> stored_earlier_results(App& app, const std::string& stand) {
  std::optional<std::string> stored;
  {
    auto db = app.db.lock();
    auto v = setting_value(*db, PROP_UPDATE_PARTIAL_KEY);
    if (v) stored = std::move(*v);
  }
  return earlier_prop_results(stored, stand);
}

Result<Json> prop_update(App& app, const Channel& channel) {
  std::unique_lock guard(PROP_UPDATE_GUARD, std::try_to_lock);
  if (!guard.owns_lock()) return err("Der Katalog wird schon aktualisiert");
  PROP_UPDATE_CANCEL.store(false);
  QB_TRY(settings, ai_client_settings(app));
  const LoadedCatalog loaded = load_prop_catalog(app.data_dir);
  const std::string& stand = loaded.catalog.stand;
  const std::vector<Json> earlier = stored_earlier_results(app, stand);
  const std::string today = prop_today_stand();
  QB_TRY(outcome, run_prop_update(
                      settings, loaded.catalog.firm, today, earlier,
                      [&](uint64_t done, uint64_t total, const std::string& firm) {
                        send_prop_update_progress(channel, done, total, firm);
                      },
                      [&](const std::vector<Json>& results) { save_prop_update_partial(app, stand, results, false); }));
  save_prop_update_partial(app, stand, outcome.results, !outcome.cancelled);
  return prop_update_reply(outcome);
}

Result<Json> prop_update_apply(App& app, const Json& list) {
  std::vector<Firm> firms;
  for (const Json& v : list) {
    auto f = firm_from_value(v);
    if (!f) return err("Firma: " + f.error());
    firms.push_back(std::move(*f));
  }
  const LoadedCatalog loaded = load_prop_catalog(app.data_dir);
  // Merging into the shipped copy would replace the user's own file, edits and all.
  if (loaded.user_file_refused)
    return err((loaded.warning ? *loaded.warning : std::string(PROP_CATALOG_FILE) + " ungültig") +
               ". Die Datei bleibt unverändert; bitte korrigieren oder entfernen.");
  const std::string today = prop_today_stand();
  QB_TRY(merged, merge_prop_catalog(loaded.catalog, std::move(firms), today));
  if (auto s = write_prop_catalog_file(app.data_dir, prop_catalog_to_toml(merged)); !s)
    return std::move(s).take_error();
  {
    auto db = app.db.lock();
    (void)put_setting(*db, PROP_UPDATE_PARTIAL_KEY, "");
  }
  return Json(today);
}

}  // namespace

void register_catalog_update_commands(Registry& r) {
  r.add("prop_update", Arm::Thread, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(channel, a.channel("progress"));
    QB_TRY(reply, prop_update(app, channel));
    return Reply(std::move(reply));
  });
  r.add("prop_update_cancel", Arm::Sync, [](App&, Args&) -> Result<Reply> {
    PROP_UPDATE_CANCEL.store(true);
    return Reply(nullptr);
  });
  r.add("prop_update_apply", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(firms, a.list("firms"));
    QB_TRY(reply, prop_update_apply(app, firms));
    return Reply(std::move(reply));
  });
}

}  // namespace qb
