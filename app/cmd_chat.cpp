// The chat's commands: the turn and the open chat, AI settings and the API key, glossary and
// saved reports.
#include "common/message.h"
#include "ai/client.h"
#include "ai/dispatch.h"
#include "ai/keyring.h"
#include "app/chat.h"
#include "common/text.h"
#include "app/dispatch.h"
#include "app/run_state.h"
#include "app/store/chat_store.h"
#include "app/store/settings_store.h"
#include "records/records.h"

namespace qb {

namespace {

Result<Reply> settings_get(App& app) {
  bool has_key = false;
  // Without a reachable Secret Service the page says what to start or install.
  std::string keyring;
  if (auto entry = credential_entry(API_KEY_ACCOUNT); entry.ok) has_key = entry.value.get_password().ok;
  else keyring = "Schlüsselbund: " + entry.error.description;
  QB_TRY(model, read_setting(app, "model"));
  QB_TRY(base, read_setting(app, "base"));
  Json out = Json::object();
  out["model"] = model.value_or("");
  out["base"] = base.value_or(DEFAULT_AI_BASE);
  out["hasKey"] = has_key;
  out["keyring"] = keyring;
  out["ready"] = has_key && !trim_unicode(model.value_or("")).empty();
  return Reply(std::move(out));
}

Status store_model_and_base(App& app, std::string_view model, std::string_view base) {
  auto db = app.db.lock();
  QB_TRY(m, put_setting(*db, "model", trim_unicode(model)));
  (void)m;
  QB_TRY(b, put_setting(*db, "base", trim_unicode(base)));
  (void)b;
  return ok_status();
}

// With a key (the dialog's Speichern) everything is stored or nothing: the keyring is asked
// first, and a failed database write puts the previous key back.
Result<Reply> settings_set(App& app, Args& a) {
  QB_TRY(model, a.text("model"));
  QB_TRY(base, a.text("base"));
  // Said now rather than at the first chat turn: a base the key never goes to is not stored.
  if (const std::string_view b = trim_unicode(base); !b.empty()) {
    const std::string url = chat_completions_url(b);
    if (!key_may_go_to(url)) return err(key_refusal(url));
  }
  const Json& pl = a.payload();
  const bool with_key = pl.is_object() && pl.contains("key") && !pl.at("key").is_null();
  std::string key;
  if (with_key) {
    QB_TRY(k, a.text("key"));
    key = std::string(trim_unicode(k));
  }
  if (key.empty()) {
    QB_TRY(stored, store_model_and_base(app, model, base));
    (void)stored;
    return Reply(Json(nullptr));
  }
  auto entry = credential_entry(API_KEY_ACCOUNT);
  if (!entry.ok) return err("Schlüsselbund: " + entry.error.description);
  auto before = entry.value.get_password();
  if (!before.ok && before.error.kind != CredentialError::Kind::NoEntry)
    return err("Schlüsselbund: " + before.error.description);
  if (auto set = entry.value.set_password(key); !set.ok) return err("Schlüsselbund: " + set.error.description);
  if (Status st = store_model_and_base(app, model, base); !st.ok()) {
    if (before.ok) (void)entry.value.set_password(before.value);
    else (void)entry.value.delete_password();
    return err(st.error());
  }
  return Reply(Json(nullptr));
}

Result<Reply> set_api_key(Args& a) {
  QB_TRY(key, a.text("key"));
  auto entry = credential_entry(API_KEY_ACCOUNT);
  if (!entry.ok) return err("Schlüsselbund: " + entry.error.description);
  std::string_view k = trim_unicode(key);
  if (k.empty()) {
    auto del = entry.value.delete_password();
    if (!del.ok && del.error.kind != CredentialError::Kind::NoEntry) return err("Schlüsselbund: " + del.error.description);
  } else {
    auto set = entry.value.set_password(k);
    if (!set.ok) return err("Schlüsselbund: " + set.error.description);
  }
  return Reply(Json(nullptr));
}

}  // namespace

void register_chat_commands(Registry& r) {
  r.add("chat_send", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(text, a.text("text"));
    QB_TRY(ctx, a.record<RunReq>("ctx", [](const Json& v) { return run_req_from_value(v); }));
    QB_TRY(ch, a.channel("ch"));
    Json view = a.payload().is_object() ? a.payload().value("view", Json()) : Json();
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(done, send_chat_message(app, text, ctx, view, ch));
      (void)done;
      return Reply(Json(nullptr));
    });
  });
  r.add("chat_get", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&]() -> Result<Reply> {
      auto chat = app.chat->slot.lock();
      return Reply(chat_display(chat->messages));
    });
  });
  r.add("chat_reset", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    std::unique_lock turn(app.chat->turn_lock, std::try_to_lock);
    if (!turn.owns_lock()) return err("Der Chat arbeitet noch");
    auto chat = app.chat->slot.lock();
    chat->messages.clear();
    chat->id.reset();
    return Reply(Json(nullptr));
  });
  r.add("chat_cancel", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    app.chat->cancel.store(true);
    return Reply(Json(nullptr));
  });

  r.add("settings_get", Arm::Task,
        [](App& app, Args&) -> Result<Reply> { return guard_internal([&] { return settings_get(app); }); });
  r.add("settings_set", Arm::Task,
        [](App& app, Args& a) -> Result<Reply> { return guard_internal([&] { return settings_set(app, a); }); });
  r.add("set_api_key", Arm::Task,
        [](App&, Args& a) -> Result<Reply> { return guard_internal([&] { return set_api_key(a); }); });

  r.add("glossary_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&]() -> Result<Reply> {
      auto db = app.db.lock();
      QB_TRY(rows, load_glossary(*db));
      Json out = Json::array();
      for (const GlossaryEntry& e : rows) out.push_back(Json::array({e.term, e.definition, e.call, e.source}));
      return Reply(std::move(out));
    });
  });
  r.add("glossary_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(term, a.text("term"));
    return guard_internal([&]() -> Result<Reply> {
      auto db = app.db.lock();
      QB_CHECK(delete_glossary_entry(*db, term));
      return Reply(Json(nullptr));
    });
  });
  r.add("report_list", Arm::Task, [](App& app, Args&) -> Result<Reply> {
    return guard_internal([&]() -> Result<Reply> {
      auto db = app.db.lock();
      QB_TRY(rows, list_reports(*db));
      return Reply(std::move(rows));
    });
  });
  r.add("report_refresh", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    return guard_internal([&]() -> Result<Reply> {
      QB_TRY(result, refresh_report(app, id));
      return Reply(std::move(result));
    });
  });
  r.add("report_delete", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(id, a.i64("id"));
    return guard_internal([&]() -> Result<Reply> {
      auto db = app.db.lock();
      QB_CHECK(delete_report(*db, id));
      return Reply(Json(nullptr));
    });
  });
}

}  // namespace qb
