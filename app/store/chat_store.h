// The chat's tables: the stored chats (messages as one JSON array text), the glossary and the
// saved frequency reports (query and result as JSON texts).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/glossary.h"
#include "app/db.h"
#include "common/result.h"

namespace qb {

struct ChatRow {
  int64_t id = 0;
  std::optional<std::string> messages;  // none when the column holds no text
};
// The chat updated last; none without chats.
Result<std::optional<ChatRow>> latest_chat_row(Db& db);
// Updates row `id`, or inserts a row and sets `id` to it.
Status save_chat_row(Db& db, std::optional<int64_t>& id, std::string_view strategy, std::string_view messages);

Result<std::vector<GlossaryEntry>> load_glossary(Db& db);
// A term written again (in any case) replaces the entry.
Status save_glossary_entry(Db& db, const GlossaryEntry& e);
Status delete_glossary_entry(Db& db, std::string_view term);

Result<int64_t> insert_report(Db& db, std::string_view title, std::string_view query, std::string_view result);
Result<std::string> report_query(Db& db, int64_t id);
Status update_report_result(Db& db, int64_t id, std::string_view result);
// Newest first, query and result as values (null when a text does not read).
Result<Json> list_reports(Db& db);
Status delete_report(Db& db, int64_t id);

}  // namespace qb
