// Paper-account commands (create, list with the replayed state, journal, kill switch, delete) and
// the approval and rejection of order cards.
#include <cmath>
#include <vector>

#include "app/dispatch.h"
#include "app/order_card.h"
#include "app/paper.h"

namespace qb {

namespace {

Json capital_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

void register_paper_commands(Registry& r) {
  r.add("paper_create", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(name, a.text("name"));
    auto db = app.db.lock();
    QB_TRY(id, create_paper_account(*db, name));
    return Reply(Json(id));
  });

  r.add("paper_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    std::vector<AccountRow> accounts;
    {
      auto db = app.db.lock();
      QB_TRY(rows, list_paper_accounts(*db));
      accounts = std::move(rows);
    }
    Json out = Json::array();
    for (const AccountRow& acc : accounts) {
      QB_TRY(state, compute_paper_state(app, acc.id, acc.capital));
      Json o = state.to_json();
      o["capital"] = capital_json(acc.capital);
      o["id"] = acc.id;
      o["name"] = acc.name;
      out.push_back(std::move(o));
    }
    return Reply(std::move(out));
  });

  r.add("paper_journal", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_TRY(rows, journal_page(*db, id));
    for (Json& row : rows) row["bar"] = row["bar"].get<int64_t>() / 1'000'000;
    return Reply(std::move(rows));
  });

  r.add("paper_kill", Arm::Thread, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    if (auto s = paper_kill(app, id); !s) return std::move(s).take_error();
    return Reply(Json(nullptr));
  });

  r.add("paper_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    auto db = app.db.lock();
    QB_CHECK(delete_paper_account(*db, id));
    return Reply(Json(nullptr));
  });

  // Waits up to 20 s for a price: a thread of its own, never a task worker.
  r.add("card_approve", Arm::Thread, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.u64("id"));
    QB_TRY(notice, a.i64("notice"));
    QB_TRY(edit, a.record<CardEdit>("edit", card_edit_from_value));
    if (auto s = approve_card(app, id, notice, edit); !s) return std::move(s).take_error();
    return Reply(Json(nullptr));
  });

  r.add("card_reject", Arm::Sync, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.u64("id"));
    reject_card(app, id);
    return Reply(Json(nullptr));
  });
}

}  // namespace qb
