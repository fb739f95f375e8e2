// Watch commands: list with the feed status, save, switch on or off, delete. After every change
// the active watches are rebuilt, which starts the feeds they need.
#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/live.h"
#include "live/market.h"

namespace qb {

namespace {

constexpr int64_t MAX_WATCHES = 20;

// The feed status of a listed watch, looked up under the market's normal form.
Json feed_status(App& app, const Json& def) {
  std::string market;
  if (def.is_object())
    if (auto it = def.find("market"); it != def.end() && it->is_string()) market = it->get<std::string>();
  if (auto normal = parse_live_market(market)) market = *normal;
  auto feeds = app.live->market_feeds.lock();
  auto it = feeds->find(market);
  if (it == feeds->end()) return nullptr;
  return it->second->status_text();
}

}  // namespace

void register_watch_commands(Registry& r) {
  r.add("watch_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    Result<Json> list = [&] {
      auto db = app.db.lock();
      return json_list(*db, WATCH_LIST_SQL, watch_list_rows);
    }();
    if (!list) return std::move(list).take_error();
    for (Json& w : *list) w["status"] = feed_status(app, w["def"]);
    return Reply(std::move(*list));
  });

  r.add("watch_save", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    const Json& p = a.payload();
    if (!p.is_object() || !p.contains("def"))
      return a.invalid("def", fmt::format("command {} missing required key {}", a.command(), "def"));
    const Json& def = p["def"];
    if (auto w = parse_watch_def(def, 0); !w) return std::move(w).take_error();
    int64_t id = 0;
    {
      auto db = app.db.lock();
      QB_TRY(count_st, db->prepare("SELECT COUNT(*) FROM watches"));
      QB_TRY(has_row, count_st.step());
      int64_t count = 0;
      if (has_row) {
        QB_TRY(c, count_st.i64(0));
        count = c;
      }
      if (count >= MAX_WATCHES) return err(fmt::format("Höchstens {} Watches", MAX_WATCHES));
      QB_TRY(ins, db->prepare("INSERT INTO watches(def, active, created) VALUES (?1, 1, ?2)"));
      ins.bind(1, def.dump()).bind(2, unix_seconds_now());
      QB_TRY(changed, ins.run());
      (void)changed;
      id = db->last_insert_rowid();
    }
    // A reused row id belongs to a new watch.
    app.live->active_watches.with([&](ActiveWatches& aw) { aw.once_retired.erase(id); });
    load_active_watches(app);
    return Reply(Json(id));
  });

  r.add("watch_set", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    QB_TRY(active, a.boolean("active"));
    {
      auto db = app.db.lock();
      QB_TRY(st, db->prepare("UPDATE watches SET active = ?2 WHERE id = ?1"));
      st.bind(1, id).bind(2, active ? 1 : 0);
      QB_TRY(changed, st.run());
      (void)changed;
    }
    if (active) app.live->active_watches.with([&](ActiveWatches& aw) { aw.once_retired.erase(id); });
    load_active_watches(app);
    return Reply(nullptr);
  });

  r.add("watch_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    {
      auto db = app.db.lock();
      QB_TRY(st, db->prepare("DELETE FROM watches WHERE id = ?1"));
      st.bind(1, id);
      QB_TRY(changed, st.run());
      (void)changed;
    }
    app.live->active_watches.with([&](ActiveWatches& aw) { aw.once_retired.erase(id); });
    load_active_watches(app);
    return Reply(nullptr);
  });
}

}  // namespace qb
