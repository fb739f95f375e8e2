/*
 * Reads and writes the chat, glossary and report tables on a connection the caller passes in. Row
 * readers pick columns by position, so the order in a SELECT must match the indexes its reader
 * uses. Saving stamps the row with the current Unix time, which decides the latest chat and the
 * order of reports; ids break ties within one second.
 */
#include "app/store/chat_store.h"

#include "app/store/rows.h"

namespace qb {

namespace {

Result<GlossaryEntry> glossary_row(const Stmt& st) {
  QB_TRY(term, st.text(0));
  QB_TRY(definition, st.text(1));
  QB_TRY(call, st.text(2));
  QB_TRY(source, st.text(3));
  return GlossaryEntry{std::move(term), std::move(definition), std::move(call), std::move(source)};
}

Result<Json> report_list_row(const Stmt& st) {
  QB_TRY(id, st.i64(0));
  QB_TRY(title, st.text(1));
  QB_TRY(query, st.text(2));
  QB_TRY(result, st.text(3));
  QB_TRY(saved, st.i64(4));
  Json o = Json::object();
  o["id"] = id;
  o["title"] = title;
  // A query or result text that does not parse becomes null, so one bad report does not fail the
  // whole list.
  o["query"] = parsed_or_null(query);
  o["result"] = parsed_or_null(result);
  o["saved"] = saved;
  return o;
}

}  // namespace

Result<std::optional<ChatRow>> latest_chat_row(Db& db) {
  QB_TRY(st, db.prepare("SELECT id, messages FROM chats ORDER BY updated DESC, id DESC LIMIT 1"));
  QB_TRY(row, st.step());
  if (!row) return std::optional<ChatRow>{};
  QB_TRY(id, st.i64(0));
  ChatRow out{id, std::nullopt};
  // Unlike the id, a messages column that cannot be read as text is no error: the chat is still
  // returned, with messages left empty.
  if (auto text = st.text(1)) out.messages = std::move(*text);
  return std::optional<ChatRow>(std::move(out));
}

Status save_chat_row(Db& db, std::optional<int64_t>& id, std::string_view strategy, std::string_view messages) {
  if (id) {
    QB_TRY(st, db.prepare("UPDATE chats SET strategy = ?2, updated = ?3, messages = ?4 WHERE id = ?1"));
    st.bind(1, *id).bind(2, strategy).bind(3, unix_seconds_now()).bind(4, messages);
    QB_TRY(n, st.run());
    (void)n;
    return ok_status();
  }
  QB_TRY(st, db.prepare("INSERT INTO chats(strategy, updated, messages) VALUES (?1, ?2, ?3)"));
  st.bind(1, strategy).bind(2, unix_seconds_now()).bind(3, messages);
  QB_TRY(n, st.run());
  (void)n;
  // Must follow the insert directly, since another insert on this connection would change the
  // value. A failed insert returns earlier and leaves id empty, so the next save inserts again
  // instead of updating.
  id = db.last_insert_rowid();
  return ok_status();
}

Result<std::vector<GlossaryEntry>> load_glossary(Db& db) {
  QB_TRY(st, db.prepare("SELECT term, definition, call, source FROM glossary ORDER BY term"));
  return collect_rows<GlossaryEntry>(st, glossary_row);
}

Status save_glossary_entry(Db& db, const GlossaryEntry& e) {
  // Both branches share the numbered parameters, so five binds serve insert and update. The SET
  // list leaves out term, so a replaced entry keeps the spelling it was first saved with.
  QB_TRY(st, db.prepare("INSERT INTO glossary(term, definition, call, source, date) VALUES (?1, ?2, ?3, ?4, ?5) "
                        "ON CONFLICT(term) DO UPDATE SET definition = ?2, call = ?3, source = ?4, date = ?5"));
  st.bind(1, e.term).bind(2, e.definition).bind(3, e.call).bind(4, e.source).bind(5, unix_seconds_now());
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Status delete_glossary_entry(Db& db, std::string_view term) {
  return delete_row(db, "DELETE FROM glossary WHERE term = ?1", term);
}

Result<int64_t> insert_report(Db& db, std::string_view title, std::string_view query, std::string_view result) {
  QB_TRY(st, db.prepare("INSERT INTO reports(title, query, result, saved) VALUES (?1, ?2, ?3, ?4)"));
  st.bind(1, title).bind(2, query).bind(3, result).bind(4, unix_seconds_now());
  QB_TRY(n, st.run());
  (void)n;
  return db.last_insert_rowid();
}

Result<std::string> report_query(Db& db, int64_t id) {
  QB_TRY(st, db.prepare("SELECT query FROM reports WHERE id = ?1"));
  st.bind(1, id);
  QB_TRY(row, st.step());
  if (!row) return err(NO_ROWS);
  return st.text(0);
}

// Renewing saved along with the result moves the report to the top of list_reports.
Status update_report_result(Db& db, int64_t id, std::string_view result) {
  QB_TRY(st, db.prepare("UPDATE reports SET result = ?2, saved = ?3 WHERE id = ?1"));
  st.bind(1, id).bind(2, result).bind(3, unix_seconds_now());
  QB_TRY(n, st.run());
  (void)n;
  return ok_status();
}

Result<Json> list_reports(Db& db) {
  return json_list(db, "SELECT id, title, query, result, saved FROM reports ORDER BY saved DESC, id DESC",
                   report_list_row);
}

Status delete_report(Db& db, int64_t id) { return delete_row(db, "DELETE FROM reports WHERE id = ?1", id); }

}  // namespace qb
