// Watch commands: list with the feed status, save, switch on or off, delete. After every change
// the active watches are rebuilt, which starts the feeds they need.
#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/live.h"
#include "app/store/watch_store.h"
#include "common/json_write.h"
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
      return list_watch_rows(*db);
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
      QB_TRY(count, count_watches(*db));
      if (count >= MAX_WATCHES) return err(fmt::format("Höchstens {} Watches", MAX_WATCHES));
      QB_TRY(new_id, insert_watch(*db, value_to_text(def), unix_seconds_now()));
      id = new_id;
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
      QB_CHECK(set_watch_active(*db, id, active));
    }
    if (active) app.live->active_watches.with([&](ActiveWatches& aw) { aw.once_retired.erase(id); });
    load_active_watches(app);
    return Reply(nullptr);
  });

  r.add("watch_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    {
      auto db = app.db.lock();
      QB_CHECK(delete_watch(*db, id));
    }
    app.live->active_watches.with([&](ActiveWatches& aw) { aw.once_retired.erase(id); });
    load_active_watches(app);
    return Reply(nullptr);
  });
}

}  // namespace qb
