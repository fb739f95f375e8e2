// Readers and writers of the command records (records/types.h) in their JSON forms.
//
// Readers from a JSON value (*_from_value; the command arguments) give the record or one
// message and carry no position. Readers from JSON text (*_from_json taking text or a
// TextReader; the stored columns) add " at line {} column {}" and refuse repeated keys.
// Text writers are compact and keep declaration order; value builders give objects ordered by
// key. Floats that are not finite are written as null; the readers of stored text take such a
// null back as NaN so that whatever the program stored reads back.
#pragma once
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/json.h"
#include "records/types.h"

namespace qb {

// ---- run request and backtest properties ----
Result<RunReq> run_req_from_value(const Json& v);
Result<RunReq> run_req_from_json(std::string_view text);  // stored `req` of `runs`
Result<RunReq> run_req_from_json(TextReader& r);
// The same reader under the name the command bodies use for a parsed argument.
inline Result<RunReq> run_req_from_json(const std::same_as<Json> auto& v) {
  return run_req_from_value(v);
}
Json run_req_to_value(const RunReq& r);
void write_run_req_json(const RunReq& r, std::string& out);
std::string run_req_to_json(const RunReq& r);
// Member number 0..8, or 9 for a key to skip.
int run_req_key(std::string_view key);

Result<std::vector<NamedValue>> named_values_from_value(const Json& v);
Result<std::vector<NamedValue>> input_pairs_from_json(const Json& v);
Result<std::vector<NamedValue>> f64_list_from_json(TextReader& r);

Result<PropsReq> props_req_from_value(const Json& v);
Result<PropsReq> props_req_from_json(TextReader& r);
inline Result<PropsReq> props_req_from_json(const std::same_as<Json> auto& v) {
  return props_req_from_value(v);
}
// Member number 0..13, or 14 for a key to skip.
int props_req_key(std::string_view key);
// Add the member `props` to an object under construction (value / compact text).
void props_req_to_value(const PropsReq& p, Json& obj);
void write_props_req_json(const PropsReq& p, std::string& out);

// ---- optimisation request and markets ----
Result<OptReq> opt_req_from_value(const Json& v);
Result<OptReq> opt_req_from_json(std::string_view text);  // stored `req` of `opts`
Result<std::vector<ParamReq>> param_req_from_value(const Json& v);
Result<std::vector<MarketReq>> market_req_from_value(const Json& v);
std::string opt_req_to_json(const OptReq& r);
Json opt_req_to_value(const OptReq& r);
Result<std::vector<Market>> markets_from_json(TextReader& r);
Result<std::vector<Market>> markets_from_value(const Json& v);
inline Result<std::vector<Market>> market_list_from_json(const std::same_as<Json> auto& v) {
  return markets_from_value(v);
}

// ---- Monte Carlo options and order-card edit (read only) ----
Result<McReq> mc_req_from_value(const Json& v);
Result<Edit> edit_from_value(const Json& v);

// ---- prop-firm value types ----
Result<AssetClass> asset_class_from_value(const Json& v);
Result<std::vector<AssetClass>> asset_class_list_from_value(const Json& v);
Json asset_classes_to_value(const std::vector<AssetClass>& v);
Result<DrawdownMode> drawdown_mode_from_value(const Json& v);
Result<DrawdownMode> drawdown_mode_from_json(TextReader& r);
inline Result<DrawdownMode> drawdown_mode_from_json(const std::same_as<Json> auto& v) {
  return drawdown_mode_from_value(v);
}
void value_map_put_dd(Json& obj, DrawdownMode m);
Result<std::optional<Amount>> amount_from_value(const Json& v);
Result<std::optional<Amount>> amount_from_json(TextReader& r);
inline Result<std::optional<Amount>> amount_opt_from_json(const std::same_as<Json> auto& v) {
  return amount_from_value(v);
}
void value_map_put_amount(Json& obj, std::string_view key, const std::optional<Amount>& a);
void write_amount_member(std::string& out, std::string_view key, const std::optional<Amount>& a);

// ---- prop-firm program ----
Result<Program> program_from_value(const Json& v);
Result<std::vector<Program>> program_list_from_value(const Json& v);
Result<Program> program_from_json(std::string_view text);  // stored `json` of `prop_presets`
Result<Program> program_from_json(TextReader& r);
inline Result<Program> program_from_json(const std::same_as<Json> auto& v) {
  return program_from_value(v);
}
std::string program_to_json(const Program& p);
Json program_to_value(const Program& p);
// Member number 0..19, or "unknown field `{}`, expected one of ..." for any other key.
Result<int> program_key(std::string_view key);

// ---- search-loop plan ----
Result<Plan> plan_from_value(const Json& v);
Result<Plan> plan_from_json(TextReader& r);
Result<Plan> plan_from_json(std::string_view text);
inline Result<Plan> plan_from_json(const std::same_as<Json> auto& v) { return plan_from_value(v); }
Json plan_to_value(const Plan& p);
std::string plan_to_json(const Plan& p);
// Member number 0..14, or 15 for a key to skip.
int plan_key(std::string_view key);

// ---- search-loop state ----
void loop_state_to_json(const State& s, std::string& out);
std::string loop_state_to_json(const State& s);
Json loop_state_to_value(const State& s);
Result<State> loop_state_from_json(std::string_view text);

// ---- element readers of JSON text ----
// Readers at the text reader's place.
Result<std::optional<Amount>> amount_opt_from_text(TextReader& r);
Result<std::optional<Start>> start_opt_from_text(TextReader& r);
Result<std::optional<PropGoal>> prop_goal_opt_from_text(TextReader& r);
Result<std::optional<double>> number_opt_from_text(TextReader& r);
Result<std::vector<std::optional<double>>> number_opt_list_from_text(TextReader& r);
Result<std::vector<std::string>> string_list_from_text(TextReader& r);
Result<Target> target_from_text(TextReader& r);
// Element steps inside an array (after TextReader::begin_seq; `first` starts true): the next
// element, none at the closing bracket (not consumed; TextReader::end_seq takes it), or the
// reader's message.
template <class T>
using Element = Result<std::optional<T>>;
Element<std::optional<Amount>> amount_opt_element(TextReader& r, bool& first);
Element<std::optional<Start>> start_opt_element(TextReader& r, bool& first);
Element<std::optional<PropGoal>> prop_goal_opt_element(TextReader& r, bool& first);
Element<std::optional<double>> number_opt_element(TextReader& r, bool& first);
Element<std::vector<std::optional<double>>> number_opt_list_element(TextReader& r, bool& first);
Element<std::vector<std::string>> string_list_element(TextReader& r, bool& first);
Element<Target> target_element(TextReader& r, bool& first);
Element<std::vector<NamedValue>> f64_list_element(TextReader& r, bool& first);

// ---- import records ----
Result<CsvOpts> csv_opts_from_json(std::string_view text);
Result<Contract> contract_from_json(TextReader& r);

}  // namespace qb
