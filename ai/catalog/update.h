// The AI-assisted catalogue update: the answer schemas and the one request form, the check of
// one firm with its differences, the run over the whole catalogue on worker threads, and the
// record of an unfinished run kept between runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "common/result.h"
#include "prop/catalog.h"
#include "records/json.h"

namespace qb {

inline constexpr size_t PROP_UPDATE_THREADS = 6;
inline constexpr size_t MAX_NEW_FIRMS = 20;
inline constexpr std::string_view PROP_UPDATE_PARTIAL_KEY = "prop_update_partial";

// One update at a time in the process, and its stop request; both outside App.
extern std::mutex PROP_UPDATE_GUARD;
extern std::atomic<bool> PROP_UPDATE_CANCEL;

extern const std::string_view PROP_CHECK_SYSTEM_PROMPT;
extern const std::string_view PROP_SEARCH_SYSTEM_PROMPT;

// ---- schemas ----
Json nullable_number_schema();
Json amount_schema();
Json markets_schema();
// type object, the properties, every property required (sorted), nothing else allowed.
Json strict_object_schema(Json properties);
Json prop_firm_schema();
Json prop_new_firms_schema();

// One structured-output request with web search; the answer's cost is added to `cost`
// before the answer is looked at. The JSON object of the answer text, or an error text.
Result<Json> prop_update_request(const AiSettings& settings, std::string_view system, std::string_view user,
                                 std::string_view schema_name, Json schema, double& cost,
                                 const std::atomic<bool>& cancel, const ChatClientLimits& limits = {});

// The JSON value from the first "{" to the last "}" of an answer text.
Result<Json> json_in_answer(std::string_view text);
// The usage's `cost` when it is a number, else 0.
double completion_cost(const std::optional<Json>& usage);

// ---- one firm ----
struct PropUpdateItem {
  std::optional<Firm> entry;  // the catalogue's entry; none for a firm found by the search
  Firm firm;
};

using PropProgress = std::function<void(uint64_t done, uint64_t total, const std::string& firm)>;
using PropPartialSave = std::function<void(const std::vector<Json>& results)>;

struct PropUpdateContext {
  explicit PropUpdateContext(const std::atomic<bool>& stop) : cancel(stop) {}
  std::atomic<uint64_t> next{0};
  std::vector<PropUpdateItem> items;
  std::mutex slots_mutex;
  std::vector<std::optional<Json>> slots;  // one per item
  const std::atomic<bool>& cancel;
  AiSettings settings;
  std::string today;
  PropProgress progress;
  uint64_t total = 0;
  PropPartialSave save_partial;
  ChatClientLimits limits;
};

// Appends {path, old, new} when the sides differ (an absent side and null differ).
void prop_diff_entry(Json& diffs, std::string path, const Json* old_side, const Json* new_side);
// The first object in `list` whose `name` equals `name` (a missing name counts as null).
std::optional<Json> find_named_entry(const Json& list, const Json& name);
// The user message of the check of one firm.
std::string prop_check_user_message(const std::string& today, const Firm& firm);
// The result of a firm check from the model's answer value, or the failure text.
Result<Json> prop_firm_result(const PropUpdateItem& item, const Json& answer);
// One worker: checks items until none is left or the cancel flag is seen; (cost, calls).
std::pair<double, uint64_t> check_prop_firm(PropUpdateContext& ctx);

// ---- the run ----
struct PropUpdateOutcome {
  std::vector<Json> results;
  double cost = 0;
  uint64_t calls = 0;
  bool cancelled = false;
};

std::optional<Json> find_earlier_prop_result(const std::vector<Json>& earlier, std::string_view name);
void push_prop_update_item(std::vector<PropUpdateItem>& items, Firm firm);
// The firms that the search answer names and the catalogue lacks, at most MAX_NEW_FIRMS;
// nothing when the answer has no "firms" list.
Result<std::vector<Firm>> new_firms_from_answer(const Json& answer, const std::vector<Firm>& catalogue);

// Never changes the catalogue. Fails only on an internal fault (after every worker ended).
Result<PropUpdateOutcome> run_prop_update(const AiSettings& settings, const std::vector<Firm>& firms,
                                          const std::string& today, const std::vector<Json>& earlier,
                                          PropProgress progress, PropPartialSave save_partial,
                                          const ChatClientLimits& limits = {});

// ---- the record between runs ----
Json prop_update_progress_value(uint64_t done, uint64_t total, const std::string& firm);
// Compact text of {complete, results, stand}.
std::string prop_update_partial_text(const std::string& stand, const std::vector<Json>& results, bool complete);
// The results to take over from a stored record: only an unfinished run of the same stand.
std::vector<Json> earlier_prop_results(const std::optional<std::string>& stored, const std::string& stand);
// The reply of the update command.
Json prop_update_reply(const PropUpdateOutcome& o);
// Today's UTC date as YYYY-MM-DD.
std::string prop_today_stand();

}  // namespace qb
