// The paper accounts and their append-only journal (tables paper_accounts, paper_journal): each
// approved intent as a JSON text {action, otype, price, sl, tp}.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db.h"
#include "common/result.h"

namespace qb {

struct AccountRow {
  int64_t id = 0;
  std::string name;
  double capital = 0;
};

Result<int64_t> count_paper_accounts(Db& db);
Result<int64_t> insert_paper_account(Db& db, std::string_view name, double capital);
// Id order.
Result<std::vector<AccountRow>> list_paper_accounts(Db& db);
// Name and capital of one account.
Result<std::pair<std::string, double>> paper_account_row(Db& db, int64_t id);
// The account with its journal.
Status delete_paper_account(Db& db, int64_t id);

struct JournalRow {
  int64_t account = 0;
  std::string market;
  int64_t bar = 0;     // bar time (µs) of the approval
  std::string intent;  // JSON text
  double qty = 0;
  int64_t notice = 0;     // the confirmed version of the card's notice; 0 for the kill switch
  int64_t confirmed = 0;  // Unix seconds
  std::string note;
};
Status insert_journal_row(Db& db, const JournalRow& row);

// One stored intent read back; a number the text lacks is NaN, a code it lacks 0.
struct JournalIntent {
  std::string market;
  int64_t bar = 0;
  uint32_t action = 0, otype = 0;
  double price = 0, sl = 0, tp = 0;
  double qty = 0;
};
// Id order.
Result<std::vector<JournalIntent>> load_journal_intents(Db& db, int64_t account);
// The newest 200 entries as the page lists them (intent as a value, bar in µs).
Result<Json> journal_page(Db& db, int64_t account);
// The entries confirmed at `since` (Unix seconds) or later, id order; intent as stored.
Result<std::vector<JournalRow>> journal_since(Db& db, int64_t account, int64_t since);
// The earliest approval bar of any account in the market; none without entries.
Result<std::optional<int64_t>> first_journal_bar(Db& db, std::string_view market);

}  // namespace qb
