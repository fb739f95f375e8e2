#include "records/records.h"

#include "records/codec.h"

namespace qb {
namespace rec {

using U64 = UInt<W_u64>;
using Usize = UInt<W_usize>;
using U32 = UInt<W_u32>;
using OptF64 = Opt<F64>;
using Strings = List<Str>;
using NamedValues = List<Pair>;

template <class R>
R default_of() {
  return R{};
}
PropsReq props_defaults_fn() { return props_req_defaults(); }
Plan plan_defaults_fn() { return plan_defaults(); }

// ---------------------------------------------------------------- run request

template <>
const RecordDef<PropsReq>& def<PropsReq>() {
  using R = PropsReq;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("PropsReq", false, props_defaults_fn,
                              {
                                  field<F64, &R::capital>("capital", d),
                                  field<Str, &R::sizing>("sizing", d),
                                  field<F64, &R::size>("size", d),
                                  field<U32, &R::pyramiding>("pyramiding", d),
                                  field<Str, &R::direction>("direction", d),
                                  field<Str, &R::commission>("commission", d),
                                  field<F64, &R::commission_value>("commissionValue", d),
                                  field<F64, &R::slippage>("slippage", d),
                                  field<F64, &R::tick>("tick", d),
                                  field<F64, &R::point_value>("pointValue", d),
                                  field<F64, &R::qty_step>("qtyStep", d),
                                  field<F64, &R::spread>("spread", d),
                                  field<F64, &R::margin>("margin", d),
                                  field<Bool, &R::magnifier>("magnifier", d),
                              });
  return t;
}

template <>
const RecordDef<RunReq>& def<RunReq>() {
  using R = RunReq;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("RunReq", false, default_of<R>,
                              {
                                  field<Str, &R::name>("name", q),
                                  field<Str, &R::src>("src", q),
                                  field<Str, &R::dataset>("dataset", q),
                                  field<Str, &R::tf>("tf", q),
                                  field<Str, &R::from>("from", q),
                                  field<Str, &R::to>("to", q),
                                  field<Str, &R::roll>("roll", q),
                                  field<NamedValues, &R::inputs>("inputs", q),
                                  field<Rec<PropsReq>, &R::props>("props", q),
                              });
  return t;
}

// ---------------------------------------------------------------- optimisation

template <>
const RecordDef<ParamReq>& def<ParamReq>() {
  using R = ParamReq;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("ParamReq", false, default_of<R>,
                              {
                                  field<Str, &R::name>("name", q),
                                  field<F64, &R::lo>("lo", q),
                                  field<F64, &R::hi>("hi", q),
                                  field<F64, &R::step>("step", q),
                              });
  return t;
}

template <>
const RecordDef<MarketReq>& def<MarketReq>() {
  using R = MarketReq;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("MarketReq", false, default_of<R>,
                              {
                                  field<Str, &R::dataset>("dataset", q),
                                  field<Str, &R::tf>("tf", q),
                              });
  return t;
}

template <>
const RecordDef<Market>& def<Market>() {
  using R = Market;
  static const RecordDef<R> t("Market", false, default_of<R>,
                              {
                                  field<Str, &R::dataset>("dataset", Need::required),
                                  field<Str, &R::tf>("tf", Need::defaulted),
                              });
  return t;
}

template <>
const RecordDef<OptReq>& def<OptReq>() {
  using R = OptReq;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("OptReq", false, default_of<R>,
                              {
                                  field<Rec<RunReq>, &R::run>("run", q),
                                  field<List<Rec<ParamReq>>, &R::params>("params", q),
                                  field<Str, &R::method>("method", q),
                                  field<Usize, &R::budget>("budget", q),
                                  field<U64, &R::seed>("seed", q),
                                  field<Strings, &R::objectives>("objectives", q),
                                  field<Strings, &R::constraints>("constraints", q),
                                  field<Bool, &R::halving>("halving", q),
                                  field<Str, &R::validation>("validation", q),
                                  field<List<Rec<MarketReq>>, &R::markets>("markets", q),
                                  field<Bool, &R::require_all>("requireAll", q),
                              });
  return t;
}

// ---------------------------------------------------------------- Monte Carlo, card edit

template <>
const RecordDef<McReq>& def<McReq>() {
  using R = McReq;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("McReq", false, default_of<R>,
                              {
                                  field<Bool, &R::shuffle>("shuffle", q),
                                  field<Usize, &R::runs>("runs", q),
                                  field<F64, &R::variation>("variation", q),
                                  field<Bool, &R::keep_sign>("keep_sign", q),
                                  field<Bool, &R::dd_pct>("dd_pct", q),
                                  field<F64, &R::dd_mult>("dd_mult", q),
                              });
  return t;
}

template <>
const RecordDef<Edit>& def<Edit>() {
  using R = Edit;
  constexpr Need o = Need::optional;
  static const RecordDef<R> t("Edit", false, default_of<R>,
                              {
                                  field<F64, &R::qty>("qty", Need::required),
                                  field<OptF64, &R::price>("price", o),
                                  field<OptF64, &R::sl>("sl", o),
                                  field<OptF64, &R::tp>("tp", o),
                              });
  return t;
}

// ---------------------------------------------------------------- prop-firm program

template <>
const RecordDef<PhaseSpec>& def<PhaseSpec>() {
  using R = PhaseSpec;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t(
      "PhaseSpec", true, default_of<R>,
      {
          field<OptF64, &R::target_pct>("target_pct", d,
                                        [](const R& r) { return r.target_pct.has_value(); }),
          field<OptAmount, &R::target>("target", d, [](const R& r) { return r.target.has_value(); }),
          field<U32, &R::min_days>("min_days", d, [](const R& r) { return r.min_days != 0; }),
          field<U32, &R::max_days>("max_days", d, [](const R& r) { return r.max_days != 0; }),
      });
  return t;
}

template <>
const RecordDef<Program>& def<Program>() {
  using R = Program;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t(
      "Program", true, default_of<R>,
      {
          field<Str, &R::name>("name", d),
          field<List<F64>, &R::accounts>("accounts", d),
          field<List<F64>, &R::fees>("fees", d),
          field<Str, &R::currency>("currency", d),
          field<F64, &R::split>("split", d),
          field<List<Rec<PhaseSpec>>, &R::phases>("phases", d,
                                                  [](const R& r) { return !r.phases.empty(); }),
          field<OptF64, &R::daily_loss_pct>("daily_loss_pct", d,
                                            [](const R& r) { return r.daily_loss_pct.has_value(); }),
          field<OptAmount, &R::daily_loss>("daily_loss", d,
                                           [](const R& r) { return r.daily_loss.has_value(); }),
          field<OptF64, &R::max_dd_pct>("max_dd_pct", d,
                                        [](const R& r) { return r.max_dd_pct.has_value(); }),
          field<OptAmount, &R::max_dd>("max_dd", d, [](const R& r) { return r.max_dd.has_value(); }),
          field<Enum<DrawdownMode>, &R::dd>("dd", d),
          field<Bool, &R::dd_lock>("dd_lock", d, [](const R& r) { return r.dd_lock; }),
          field<OptF64, &R::consistency_pct>(
              "consistency_pct", d, [](const R& r) { return r.consistency_pct.has_value(); }),
          field<Bool, &R::overnight>("overnight", d),
          field<Bool, &R::weekend>("weekend", d),
          field<OptAmount, &R::max_qty>("max_qty", d,
                                        [](const R& r) { return r.max_qty.has_value(); }),
          field<OptF64, &R::max_leverage>("max_leverage", d,
                                          [](const R& r) { return r.max_leverage.has_value(); }),
          field<Strings, &R::not_checked>("not_checked", d,
                                          [](const R& r) { return !r.not_checked.empty(); }),
          field<Str, &R::stand>("stand", d),
          field<Str, &R::source>("source", d),
      });
  return t;
}

// ---------------------------------------------------------------- plan

template <>
const RecordDef<Start>& def<Start>() {
  using R = Start;
  static const RecordDef<R> t("Start", false, default_of<R>,
                              {
                                  field<Str, &R::name>("name", Need::required),
                                  field<Str, &R::src>("src", Need::required),
                              });
  return t;
}

template <>
const RecordDef<Target>& def<Target>() {
  using R = Target;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Target", false, default_of<R>,
                              {
                                  field<Str, &R::crit>("crit", d),
                                  field<OptF64, &R::min>("min", d),
                                  field<OptF64, &R::max>("max", d),
                                  field<OptF64, &R::oos_min>("oosMin", d),
                                  field<OptF64, &R::oos_max>("oosMax", d),
                              });
  return t;
}

template <>
const RecordDef<PropGoal>& def<PropGoal>() {
  using R = PropGoal;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("PropGoal", false, default_of<R>,
                              {
                                  field<Str, &R::id>("id", d),
                                  field<Str, &R::label>("label", d),
                                  field<Rec<Program>, &R::program>("program", d),
                                  field<Usize, &R::account>("account", d),
                                  field<F64, &R::rate>("rate", d),
                              });
  return t;
}

template <>
const RecordDef<Plan>& def<Plan>() {
  using R = Plan;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Plan", false, plan_defaults_fn,
                              {
                                  field<Str, &R::name>("name", d),
                                  field<List<Rec<Market>>, &R::markets>("markets", d),
                                  field<Str, &R::from>("from", d),
                                  field<Str, &R::to>("to", d),
                                  field<Str, &R::roll>("roll", d),
                                  field<F64, &R::oos>("oos", d),
                                  field<Rec<PropsReq>, &R::props>("props", d),
                                  field<List<Rec<Target>>, &R::targets>("targets", d),
                                  field<Opt<Rec<PropGoal>>, &R::prop>("prop", d),
                                  field<Usize, &R::count>("count", d),
                                  field<F64, &R::minutes>("minutes", d),
                                  field<Str, &R::notes>("notes", d),
                                  field<Opt<Rec<Start>>, &R::start>("start", d),
                                  field<Usize, &R::families>("families", d),
                                  field<Usize, &R::budget>("budget", d),
                              });
  return t;
}

// ---------------------------------------------------------------- loop state

using OptRows = List<List<OptF64>>;

template <>
const RecordDef<Attempt>& def<Attempt>() {
  using R = Attempt;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Attempt", false, default_of<R>,
                              {
                                  field<Usize, &R::n>("n", d),
                                  field<Usize, &R::family>("family", d),
                                  field<Str, &R::name>("name", d),
                                  field<Str, &R::src>("src", d),
                                  field<Str, &R::key>("key", d),
                                  field<Str, &R::result>("result", d),
                                  field<Str, &R::note>("note", d),
                                  field<F64, &R::score>("score", d),
                                  field<NamedValues, &R::x>("x", d),
                                  field<OptRows, &R::is_v>("isV", d),
                                  field<OptRows, &R::oos_v>("oosV", d),
                                  field<Bool, &R::oos_ok>("oosOk", d),
                                  field<Usize, &R::tested>("tested", d),
                                  field<Str, &R::hash>("hash", d),
                                  field<U64, &R::ms>("ms", d),
                              });
  return t;
}

template <>
const RecordDef<Family>& def<Family>() {
  using R = Family;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Family", false, default_of<R>,
                              {
                                  field<Usize, &R::id>("id", d),
                                  field<Opt<Usize>, &R::best>("best", d),
                                  field<F64, &R::score>("score", d),
                                  field<Usize, &R::stale>("stale", d),
                                  field<Bool, &R::active>("active", d),
                              });
  return t;
}

template <>
const RecordDef<Found>& def<Found>() {
  using R = Found;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("Found", false, default_of<R>,
                              {
                                  field<Usize, &R::attempt>("attempt", d),
                                  field<List<DayTriple>, &R::daily>("daily", d),
                              });
  return t;
}

template <>
const RecordDef<State>& def<State>() {
  using R = State;
  constexpr Need d = Need::defaulted;
  static const RecordDef<R> t("State", false, default_of<R>,
                              {
                                  field<Rec<Plan>, &R::plan>("plan", d),
                                  field<List<Rec<Attempt>>, &R::attempts>("attempts", d),
                                  field<List<Rec<Family>>, &R::families>("families", d),
                                  field<List<Rec<Found>>, &R::found>("found", d),
                                  field<Str, &R::status>("status", d),
                                  field<Str, &R::error>("error", d),
                                  field<U64, &R::elapsed_ms>("elapsedMs", d),
                                  field<Usize, &R::calls>("calls", d),
                                  field<F64, &R::cost>("cost", d),
                                  field<F64, &R::best>("best", d),
                                  field<Usize, &R::stale>("stale", d),
                                  field<Str, &R::step>("step", d),
                              });
  return t;
}

// ---------------------------------------------------------------- import records

template <>
const RecordDef<Contract>& def<Contract>() {
  using R = Contract;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("Contract", false, default_of<R>,
                              {
                                  field<Str, &R::market>("market", q),
                                  field<F64, &R::tick>("tick", q),
                                  field<F64, &R::point_value>("point_value", q),
                                  field<F64, &R::qty_step>("qty_step", q),
                              });
  return t;
}

template <>
const RecordDef<CsvOpts>& def<CsvOpts>() {
  using R = CsvOpts;
  constexpr Need q = Need::required;
  static const RecordDef<R> t("CsvOpts", false, default_of<R>,
                              {
                                  field<Str, &R::symbol>("symbol", q),
                                  field<Str, &R::source>("source", q),
                                  field<Str, &R::tz>("tz", q),
                                  field<Bool, &R::at_close>("at_close", q),
                                  field<Bool, &R::dry>("dry", q),
                                  field<Rec<Contract>, &R::contract>("contract", q),
                              });
  return t;
}

}  // namespace rec

using namespace rec;

// ---------------------------------------------------------------- run request

Result<RunReq> run_req_from_value(const Json& v) { return read_value<Rec<RunReq>>(v); }
Result<RunReq> run_req_from_json(std::string_view text) {
  return read_whole_text<Rec<RunReq>>(text, true);
}
Result<RunReq> run_req_from_json(TextReader& r) { return read_text_at<Rec<RunReq>>(r); }
Json run_req_to_value(const RunReq& r) { return Rec<RunReq>::to_value(r); }
void write_run_req_json(const RunReq& r, std::string& out) { Rec<RunReq>::to_text(out, r); }
std::string run_req_to_json(const RunReq& r) { return write_text<Rec<RunReq>>(r); }
int run_req_key(std::string_view key) { return int(def<RunReq>().key_index(key)); }

Result<std::vector<NamedValue>> named_values_from_value(const Json& v) {
  return read_value<NamedValues>(v);
}
Result<std::vector<NamedValue>> input_pairs_from_json(const Json& v) {
  return read_value<NamedValues>(v);
}
Result<std::vector<NamedValue>> f64_list_from_json(TextReader& r) {
  return read_text_at<NamedValues>(r);
}

Result<PropsReq> props_req_from_value(const Json& v) { return read_value<Rec<PropsReq>>(v); }
Result<PropsReq> props_req_from_json(TextReader& r) { return read_text_at<Rec<PropsReq>>(r); }
int props_req_key(std::string_view key) { return int(def<PropsReq>().key_index(key)); }
void props_req_to_value(const PropsReq& p, Json& obj) { obj["props"] = Rec<PropsReq>::to_value(p); }
void write_props_req_json(const PropsReq& p, std::string& out) {
  write_member_key(out, "props");
  Rec<PropsReq>::to_text(out, p);
}

// ---------------------------------------------------------------- optimisation

Result<OptReq> opt_req_from_value(const Json& v) { return read_value<Rec<OptReq>>(v); }
Result<OptReq> opt_req_from_json(std::string_view text) {
  return read_whole_text<Rec<OptReq>>(text, true);
}
Result<std::vector<ParamReq>> param_req_from_value(const Json& v) {
  return read_value<List<Rec<ParamReq>>>(v);
}
Result<std::vector<MarketReq>> market_req_from_value(const Json& v) {
  return read_value<List<Rec<MarketReq>>>(v);
}
std::string opt_req_to_json(const OptReq& r) { return write_text<Rec<OptReq>>(r); }
Json opt_req_to_value(const OptReq& r) { return Rec<OptReq>::to_value(r); }
Result<std::vector<Market>> markets_from_json(TextReader& r) {
  return read_text_at<List<Rec<Market>>>(r);
}
Result<std::vector<Market>> markets_from_value(const Json& v) {
  return read_value<List<Rec<Market>>>(v);
}

// ---------------------------------------------------------------- Monte Carlo, card edit

Result<McReq> mc_req_from_value(const Json& v) { return read_value<Rec<McReq>>(v); }
Result<Edit> edit_from_value(const Json& v) { return read_value<Rec<Edit>>(v); }

// ---------------------------------------------------------------- prop-firm value types

Result<AssetClass> asset_class_from_value(const Json& v) {
  return read_value<Enum<AssetClass>>(v);
}
Result<std::vector<AssetClass>> asset_class_list_from_value(const Json& v) {
  return read_value<List<Enum<AssetClass>>>(v);
}
Json asset_classes_to_value(const std::vector<AssetClass>& v) {
  return List<Enum<AssetClass>>::to_value(v);
}
Result<DrawdownMode> drawdown_mode_from_value(const Json& v) {
  return read_value<Enum<DrawdownMode>>(v);
}
Result<DrawdownMode> drawdown_mode_from_json(TextReader& r) {
  return read_text_at<Enum<DrawdownMode>>(r);
}
void value_map_put_dd(Json& obj, DrawdownMode m) { obj["dd"] = Enum<DrawdownMode>::to_value(m); }
Result<std::optional<Amount>> amount_from_value(const Json& v) { return read_value<OptAmount>(v); }
Result<std::optional<Amount>> amount_from_json(TextReader& r) { return read_text_at<OptAmount>(r); }
void value_map_put_amount(Json& obj, std::string_view key, const std::optional<Amount>& a) {
  obj[std::string(key)] = OptAmount::to_value(a);
}
void write_amount_member(std::string& out, std::string_view key, const std::optional<Amount>& a) {
  write_member_key(out, key);
  OptAmount::to_text(out, a);
}

// ---------------------------------------------------------------- prop-firm program

Result<Program> program_from_value(const Json& v) { return read_value<Rec<Program>>(v); }
Result<std::vector<Program>> program_list_from_value(const Json& v) {
  return read_value<List<Rec<Program>>>(v);
}
Result<Program> program_from_json(std::string_view text) {
  return read_whole_text<Rec<Program>>(text, true);
}
Result<Program> program_from_json(TextReader& r) { return read_text_at<Rec<Program>>(r); }
std::string program_to_json(const Program& p) { return write_text<Rec<Program>>(p); }
Json program_to_value(const Program& p) { return Rec<Program>::to_value(p); }
Result<int> program_key(std::string_view key) {
  const auto& d = def<Program>();
  size_t k = d.key_index(key);
  if (k == d.members.size()) return err(msg_unknown_field(key, d.keys));
  return int(k);
}

// ---------------------------------------------------------------- plan

Result<Plan> plan_from_value(const Json& v) { return read_value<Rec<Plan>>(v); }
Result<Plan> plan_from_json(TextReader& r) { return read_text_at<Rec<Plan>>(r); }
Result<Plan> plan_from_json(std::string_view text) {
  return read_whole_text<Rec<Plan>>(text, true);
}
Json plan_to_value(const Plan& p) { return Rec<Plan>::to_value(p); }
std::string plan_to_json(const Plan& p) { return write_text<Rec<Plan>>(p); }
int plan_key(std::string_view key) { return int(def<Plan>().key_index(key)); }

// ---------------------------------------------------------------- loop state

void loop_state_to_json(const State& s, std::string& out) { Rec<State>::to_text(out, s); }
std::string loop_state_to_json(const State& s) { return write_text<Rec<State>>(s); }
Json loop_state_to_value(const State& s) { return Rec<State>::to_value(s); }
Result<State> loop_state_from_json(std::string_view text) {
  return read_whole_text<Rec<State>>(text, true);
}

// ---------------------------------------------------------------- import records

// The options come from the user's request header, not from storage: strict about null.
Result<CsvOpts> csv_opts_from_json(std::string_view text) {
  return read_whole_text<Rec<CsvOpts>>(text, false);
}
Result<Contract> contract_from_json(TextReader& r) { return read_text_at<Rec<Contract>>(r); }

// ---------------------------------------------------------------- single-value text readers

Result<std::string> json_text_string(TextReader& r) { return read_text_at<Str>(r); }
Result<std::string> json_slice_string(TextReader& r) { return read_text_at<Str>(r); }
Result<double> json_text_f64(TextReader& r) { return read_text_at<F64>(r); }
Result<uint64_t> json_text_u64(TextReader& r) { return read_text_at<U64>(r); }
Result<std::optional<double>> json_text_opt_f64(TextReader& r) { return read_text_at<OptF64>(r); }
Result<std::optional<uint64_t>> json_text_opt_u64(TextReader& r) {
  return read_text_at<Opt<U64>>(r);
}
Result<std::vector<std::string>> json_text_strings(TextReader& r) {
  return read_text_at<Strings>(r);
}
Result<std::vector<std::vector<std::optional<double>>>> json_text_opt_f64_rows(TextReader& r) {
  return read_text_at<OptRows>(r);
}
Result<std::vector<std::string>> strings_from_value(const Json& v) {
  return read_value<Strings>(v);
}

// ---------------------------------------------------------------- element steps

Result<std::optional<Amount>> amount_opt_from_text(TextReader& r) {
  return read_text_at<OptAmount>(r);
}
Result<std::optional<Start>> start_opt_from_text(TextReader& r) {
  return read_text_at<Opt<Rec<Start>>>(r);
}
Result<std::optional<PropGoal>> prop_goal_opt_from_text(TextReader& r) {
  return read_text_at<Opt<Rec<PropGoal>>>(r);
}
Result<std::optional<double>> number_opt_from_text(TextReader& r) {
  return read_text_at<OptF64>(r);
}
Result<std::vector<std::optional<double>>> number_opt_list_from_text(TextReader& r) {
  return read_text_at<List<OptF64>>(r);
}
Result<std::vector<std::string>> string_list_from_text(TextReader& r) {
  return read_text_at<Strings>(r);
}
Result<Target> target_from_text(TextReader& r) { return read_text_at<Rec<Target>>(r); }

namespace {
template <class C>
Element<typename C::T> element(TextReader& r, bool& first) {
  auto more = r.seq_next(first);
  if (!more) return std::move(more).take_error();
  if (!*more) return std::optional<typename C::T>{};
  typename C::T x{};
  if (auto s = C::from_text(r, x); !s) return std::move(s).take_error();
  return std::optional<typename C::T>(std::move(x));
}
}  // namespace

Element<std::optional<Amount>> amount_opt_element(TextReader& r, bool& first) {
  return element<OptAmount>(r, first);
}
Element<std::optional<Start>> start_opt_element(TextReader& r, bool& first) {
  return element<Opt<Rec<Start>>>(r, first);
}
Element<std::optional<PropGoal>> prop_goal_opt_element(TextReader& r, bool& first) {
  return element<Opt<Rec<PropGoal>>>(r, first);
}
Element<std::optional<double>> number_opt_element(TextReader& r, bool& first) {
  return element<OptF64>(r, first);
}
Element<std::vector<std::optional<double>>> number_opt_list_element(TextReader& r, bool& first) {
  return element<List<OptF64>>(r, first);
}
Element<std::vector<std::string>> string_list_element(TextReader& r, bool& first) {
  return element<Strings>(r, first);
}
Element<Target> target_element(TextReader& r, bool& first) {
  return element<Rec<Target>>(r, first);
}
Element<std::vector<NamedValue>> f64_list_element(TextReader& r, bool& first) {
  return element<NamedValues>(r, first);
}

}  // namespace qb
