// The command records: requests and states that cross the command interface or are stored as
// JSON. Plain values; their JSON readers and writers live in records/records.h.
//
// Trust rule for every record here: the readers check shape and JSON kind only. Counts, budgets,
// indices and positions (PropGoal::account, Attempt::family, Family::best, Found::attempt,
// DayReturn::market, OptReq::budget, McReq::runs, Plan::count/families/budget, ...) may come
// from the AI, the interface or a stored file and hold any value. Every user must check them
// against the container they index, or against a sane limit before allocating, first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qb {

// Input name and value, as in RunReq::inputs and Attempt::x.
using NamedValue = std::pair<std::string, double>;

// Backtest properties. Member initialisers are the shipped defaults (props_req_defaults).
struct PropsReq {
  double capital = 100000;
  std::string sizing = "pct";
  double size = 100;
  uint32_t pyramiding = 1;
  std::string direction = "both";
  std::string commission = "none";
  double commission_value = 0;
  double slippage = 0;
  double tick = 0.01;
  double point_value = 1;
  double qty_step = 1e-8;
  double spread = 0;
  double margin = 1;
  bool magnifier = false;
  bool operator==(const PropsReq&) const = default;
};
PropsReq props_req_defaults();

// A backtest request; all nine members are required when read.
struct RunReq {
  std::string name, src, dataset, tf, from, to, roll;
  std::vector<NamedValue> inputs;
  PropsReq props;
  bool operator==(const RunReq&) const = default;
};

// One searched input; step 0 means a continuous range. lo > hi etc. are not checked here.
struct ParamReq {
  std::string name;
  double lo = 0, hi = 0, step = 0;
  bool operator==(const ParamReq&) const = default;
};

// One further market of an optimisation (both keys required).
struct MarketReq {
  std::string dataset, tf;
  bool operator==(const MarketReq&) const = default;
};

// One market of a loop plan; tf is empty when left out.
struct Market {
  std::string dataset, tf;
  bool operator==(const Market&) const = default;
};

// An optimisation request. budget is unchecked: bound it before allocating per trial.
struct OptReq {
  RunReq run;
  std::vector<ParamReq> params;
  std::string method;
  uint64_t budget = 0;
  uint64_t seed = 0;
  std::vector<std::string> objectives, constraints;
  bool halving = false;
  std::string validation;
  std::vector<MarketReq> markets;
  bool require_all = false;
  bool operator==(const OptReq&) const = default;
};

// Monte Carlo options. runs is unchecked: bound it before allocating.
struct McReq {
  bool shuffle = false;
  uint64_t runs = 0;
  double variation = 0;
  bool keep_sign = false;
  bool dd_pct = false;
  double dd_mult = 0;
  bool operator==(const McReq&) const = default;
};

// The user's changes to an order card on approval.
struct Edit {
  double qty = 0;
  std::optional<double> price, sl, tp;
  bool operator==(const Edit&) const = default;
};

// ---- prop-firm value types ----

enum class AssetClass { forex_cfd, futures, crypto, perps };
// "static" is a keyword, hence the trailing underscore.
enum class DrawdownMode { static_, trail_eod, trail_intraday };

const char* asset_class_name(AssetClass c);
const char* drawdown_mode_name(DrawdownMode m);

// One amount for every account size, or one per account size (index = position in
// Program::accounts). The per-size list may be shorter or longer than accounts: use amount_at.
using Amount = std::variant<double, std::vector<double>>;
// The amount for account position i; none when the per-size list has no element i.
std::optional<double> amount_at(const Amount& a, size_t i);

struct PhaseSpec {
  std::optional<double> target_pct;
  std::optional<Amount> target;
  uint32_t min_days = 0;
  uint32_t max_days = 0;  // 0 = no time limit
  bool operator==(const PhaseSpec&) const = default;
};

// A prop-firm challenge program. fees may be shorter than accounts; index both with checks.
struct Program {
  std::string name;
  std::vector<double> accounts;
  std::vector<double> fees;
  std::string currency = "USD";
  double split = 80;
  std::vector<PhaseSpec> phases;
  std::optional<double> daily_loss_pct;
  std::optional<Amount> daily_loss;
  std::optional<double> max_dd_pct;
  std::optional<Amount> max_dd;
  DrawdownMode dd = DrawdownMode::static_;
  bool dd_lock = false;
  std::optional<double> consistency_pct;
  bool overnight = true;
  bool weekend = true;
  std::optional<Amount> max_qty;
  std::optional<double> max_leverage;
  std::vector<std::string> not_checked;
  std::string stand;
  std::string source;
  bool operator==(const Program&) const = default;
};

// ---- search-loop plan ----

struct Start {
  std::string name, src;
  bool operator==(const Start&) const = default;
};

struct Target {
  std::string crit;
  std::optional<double> min, max, oos_min, oos_max;
  bool operator==(const Target&) const = default;
};

// account is a position in program.accounts, unchecked: it may point past the list.
struct PropGoal {
  std::string id, label;
  Program program;
  uint64_t account = 0;
  double rate = 0.5;
  bool operator==(const PropGoal&) const = default;
};

// A search-loop plan; member initialisers are the defaults (plan_defaults).
// count, families and budget are unchecked: bound them before allocating or looping.
struct Plan {
  std::string name = "loop";
  std::vector<Market> markets;
  std::string from, to;
  std::string roll = "utc";
  double oos = 0.3;
  PropsReq props;
  std::vector<Target> targets;
  std::optional<PropGoal> prop;
  uint64_t count = 1;
  double minutes = 30.0;
  std::string notes;
  std::optional<Start> start;
  uint64_t families = 3;
  uint64_t budget = 128;
  bool operator==(const Plan&) const = default;
};
Plan plan_defaults();

// ---- search-loop state ----
// Positions inside a stored State (family, best, attempt, market) are what the file says; the
// loop keeps them valid, but a stored or edited file may not: check before indexing.

// is_v/oos_v hold one row per plan market and one value per target (+1 with a prop goal) when
// the loop wrote them; a stored file may hold rows of any shape, so index them with checks.
struct Attempt {
  uint64_t n = 0;       // position + 1 when the loop wrote it; not to be used as an index
  uint64_t family = 0;  // position in State::families, unchecked
  std::string name, src, key, result, note;
  double score = 0;
  std::vector<NamedValue> x;
  std::vector<std::vector<std::optional<double>>> is_v, oos_v;
  bool oos_ok = false;
  uint64_t tested = 0;
  std::string hash;
  uint64_t ms = 0;
  bool operator==(const Attempt&) const = default;
};

struct Family {
  uint64_t id = 0;
  std::optional<uint64_t> best;  // position in State::attempts, unchecked
  double score = 0;
  uint64_t stale = 0;
  bool active = false;
  bool operator==(const Family&) const = default;
};

// One daily return of a kept strategy: [market index, trading-day id, day return].
struct DayReturn {
  uint64_t market = 0;  // position in Plan::markets, unchecked
  int32_t day = 0;
  double ret = 0;
  bool operator==(const DayReturn&) const = default;
};

struct Found {
  uint64_t attempt = 0;  // position in State::attempts, unchecked
  std::vector<DayReturn> daily;
  bool operator==(const Found&) const = default;
};

struct State {
  Plan plan;
  std::vector<Attempt> attempts;
  std::vector<Family> families;
  std::vector<Found> found;
  std::string status;
  std::string error;
  uint64_t elapsed_ms = 0;
  uint64_t calls = 0;
  double cost = 0;
  double best = 0;
  uint64_t stale = 0;
  std::string step;
  bool operator==(const State&) const = default;
};

// Checked access for positions that come from stored or AI-made records: null / none when the
// position lies outside its list.
const Attempt* attempt_at(const State& s, uint64_t pos);
const Family* family_at(const State& s, uint64_t pos);
const Market* market_at(const Plan& p, uint64_t pos);
// The goal's account size (program.accounts[account]) and fee, when the positions exist.
std::optional<double> goal_account_size(const PropGoal& g);
std::optional<double> goal_account_fee(const PropGoal& g);

// ---- import records ----

struct Contract {
  std::string market;
  double tick = 0, point_value = 0, qty_step = 0;
  bool operator==(const Contract&) const = default;
};

struct CsvOpts {
  std::string symbol, source, tz;
  bool at_close = false;
  bool dry = false;
  Contract contract;
  bool operator==(const CsvOpts&) const = default;
};

}  // namespace qb
