/*
 * Exercises the record readers and writers against literal JSON: exact refusal messages first,
 * then successful reads, written forms and round trips. Two tables map a reader's name to a
 * wrapper that returns its message or an empty string, so one loop can run a long list of failure
 * cases. The later tests call readers and writers directly, in text form and value form, and
 * compare records with ==, or with isnan where NaN rules equality out. Loop-state tests share one
 * seeded generator, which makes a failing seed repeatable.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <regex>

namespace qb {
namespace {

using ValueReader = std::function<std::string(const Json&)>;
using TextReaderFn = std::function<std::string(std::string_view)>;

// Erases the reader's result type so that readers of different records fit in one map. Success
// becomes an empty string and the record itself is dropped, so these wrappers serve failure tests;
// what was read is checked elsewhere.
template <class F>
ValueReader vr(F f) {
  return [f](const Json& v) {
    auto r = f(v);
    return r.ok() ? std::string() : r.error();
  };
}
// Does the same for readers that take text. The empty string again stands for success, which the
// text failure loop relies on for its one case that must be accepted.
template <class F>
TextReaderFn tr(F f) {
  return [f](std::string_view t) {
    auto r = f(t);
    return r.ok() ? std::string() : r.error();
  };
}

// Looks up value readers by the names used in the failure table. Several names stand for lists,
// such as `params`, `markets` and `Programs`, and `Market` runs the list reader
// markets_from_value, so its inputs are arrays of markets.
const std::map<std::string, ValueReader>& value_readers() {
  // Built once, on the first call, and then shared by reference. A new reader needs an entry here
  // before a case can name it.
  static const std::map<std::string, ValueReader> m{
      {"RunReq", vr(run_req_from_value)},
      {"PropsReq", vr(props_req_from_value)},
      {"OptReq", vr(opt_req_from_value)},
      {"params", vr(param_req_from_value)},
      {"markets", vr(market_req_from_value)},
      {"Market", vr(markets_from_value)},
      {"McReq", vr(mc_req_from_value)},
      {"Edit", vr(edit_from_value)},
      {"AssetClass", vr(asset_class_from_value)},
      {"AssetClasses", vr(asset_class_list_from_value)},
      {"DrawdownMode", vr(drawdown_mode_from_value)},
      {"Amount", vr(amount_from_value)},
      {"Program", vr(program_from_value)},
      {"Programs", vr(program_list_from_value)},
      {"Plan", vr(plan_from_value)},
  };
  return m;
}

const std::map<std::string, TextReaderFn>& text_readers() {
  // Lambdas are used because several of these names are overloaded for text, a TextReader and a
  // Json value. The name alone would not let tr deduce its argument, while a call with a
  // string_view picks the text form.
  static const std::map<std::string, TextReaderFn> m{
      {"RunReq", tr([](std::string_view t) { return run_req_from_json(t); })},
      {"OptReq", tr([](std::string_view t) { return opt_req_from_json(t); })},
      {"Program", tr([](std::string_view t) { return program_from_json(t); })},
      {"Plan", tr([](std::string_view t) { return plan_from_json(t); })},
      {"State", tr([](std::string_view t) { return loop_state_from_json(t); })},
      {"CsvOpts", tr([](std::string_view t) { return csv_opts_from_json(t); })},
  };
  return m;
}

// The smallest complete run request: all nine members are required, and `inputs` and `props` are
// left empty so that the helpers below can swap in other content. Changing the spelling of those
// two members breaks the searches that depend on them.
const char* RUN =
    R"({"name":"a.rs","src":"fn","dataset":"d","tf":"1h","from":"2020-01-01","to":"2021-01-01","roll":"utc","inputs":[],"props":{}})";

std::string run_with(const std::string& key_and_value) {
  std::string s = RUN;
  // Position 1 is just after the opening brace, so the added member comes first. When it repeats a
  // key of RUN, the value in RUN is therefore the later one.
  s.insert(1, key_and_value + ",");
  return s;
}
std::string run_with_props(const std::string& props) {
  std::string s = RUN;
  // 10 is the length of `"props":{}`. The text must be present in RUN, because replace throws
  // std::out_of_range when find returns npos.
  s.replace(s.find("\"props\":{}"), 10, "\"props\":" + props);
  return s;
}
std::string run_with_inputs(const std::string& inputs) {
  std::string s = RUN;
  // 11 is the length of `"inputs":[]`; the given text takes the place of the empty list and may be
  // of a wrong type on purpose.
  s.replace(s.find("\"inputs\":[]"), 11, "\"inputs\":" + inputs);
  return s;
}
// Puts RUN under `run` and appends the given members, which must be a non-empty comma-separated
// list because a comma is written before them.
std::string opt_with(const std::string& members) {
  return std::string(R"({"run":)") + RUN + "," + members + "}";
}
// The ten members of an optimisation request besides `run`, without braces, so that one can be
// changed or removed by plain text replacement.
const char* OPT_REST =
    R"("params":[],"method":"grid","budget":10,"seed":1,"objectives":[],"constraints":[],"halving":false,"validation":"single","markets":[],"requireAll":true)";
// Swaps the first occurrence of `from` and wraps the result into a whole request. To remove a
// member, the caller must include one neighbouring comma in `from`: `"seed":1,` leaves valid JSON,
// whereas `"seed":1` alone would leave two commas in a row. A `from` that does not occur makes
// replace throw.
std::string opt_replace(const std::string& from, const std::string& to) {
  std::string rest = OPT_REST;
  auto p = rest.find(from);
  rest.replace(p, from.size(), to);
  return opt_with(rest);
}

// One refusal: the name of a reader in the matching table, its JSON input and the expected
// message. In the text table, an empty message means the input must be accepted.
struct ErrCase {
  std::string reader;
  std::string input;
  std::string msg;
};

// Value readers (command arguments): exact messages, no position.
TEST(ValueReaders, Failures) {
  // The twenty keys in the order the message lists them, which is also the order of the numbers
  // program_key gives, ending with `source` at 19. A new member of Program changes this text and
  // the copy in the text table.
  const char* PROGRAMS =
      "`name`, `accounts`, `fees`, `currency`, `split`, `phases`, `daily_loss_pct`, "
      "`daily_loss`, `max_dd_pct`, `max_dd`, `dd`, `dd_lock`, `consistency_pct`, `overnight`, "
      "`weekend`, `max_qty`, `max_leverage`, `not_checked`, `stand`, `source`";
  std::string prog_keys = std::string("one of ") + PROGRAMS;
  // Records may come as objects or as arrays in member order. An array that is too short names the
  // length and the expected count; one that is too long says "expected fewer elements". A float
  // such as 2.0 is refused for an integer member even though it is whole, while -1 or 4294967296,
  // which is one above the u32 maximum, is the right type with a bad value. Of several missing
  // fields the earliest declared is named: without `seed` and `markets` the message is about
  // `seed`.
  std::vector<ErrCase> cases{
      // run request
      {"RunReq", "{}", "missing field `name`"},
      {"RunReq", "[]", "invalid length 0, expected struct RunReq with 9 elements"},
      {"RunReq", R"(["a","b","c","d","e","f","g",[]])",
       "invalid length 8, expected struct RunReq with 9 elements"},
      {"RunReq", R"(["a","b","c","d","e","f","g",[],{},1])",
       "invalid length 10, expected fewer elements in array"},
      {"RunReq", R"({"name":"a","src":"b","dataset":"c","tf":"d","from":"e","to":"f","roll":"g","inputs":[]})",
       "missing field `props`"},
      {"RunReq", R"({"name":"a","dataset":"c","tf":"d","from":"e","to":"f","roll":"g","inputs":[]})",
       "missing field `src`"},
      {"RunReq", run_with_props("null"), "invalid type: null, expected struct PropsReq"},
      {"RunReq", R"({"Name":"a","src":"b","dataset":"c","tf":"d","from":"e","to":"f","roll":"g","inputs":[],"props":{}})",
       "missing field `name`"},
      {"RunReq", R"("x")", R"(invalid type: string "x", expected struct RunReq)"},
      {"RunReq", run_with_inputs(R"([["a"]])"), "invalid length 1, expected a tuple of size 2"},
      {"RunReq", run_with_inputs(R"([["a",1,2]])"),
       "invalid length 3, expected fewer elements in array"},
      {"RunReq", run_with_inputs(R"([["a","b"]])"), R"(invalid type: string "b", expected f64)"},
      {"RunReq", run_with_inputs(R"([[1,2]])"), "invalid type: integer `1`, expected a string"},
      {"RunReq", run_with_inputs(R"([[]])"), "invalid length 0, expected a tuple of size 2"},
      {"RunReq", run_with_inputs(R"({})"), "invalid type: map, expected a sequence"},
      {"RunReq", run_with_inputs(R"([5])"), "invalid type: integer `5`, expected a tuple of size 2"},
      {"RunReq", std::string(RUN).replace(std::string(RUN).find("\"1h\""), 4, "5"),
       "invalid type: integer `5`, expected a string"},
      // properties
      {"PropsReq", R"({"pyramiding":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {"PropsReq", R"({"pyramiding":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {"PropsReq", R"({"pyramiding":"2"})", R"(invalid type: string "2", expected u32)"},
      {"PropsReq", R"({"pyramiding":-1})", "invalid value: integer `-1`, expected u32"},
      {"PropsReq", R"({"pyramiding":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"PropsReq", R"([1,"a",1,1,"b","c",0,0,0.01,1,1e-8,0,1,false,1])",
       "invalid length 15, expected fewer elements in array"},
      {"PropsReq", R"({"capital":null})", "invalid type: null, expected f64"},
      {"PropsReq", R"({"magnifier":1})", "invalid type: integer `1`, expected a boolean"},
      {"PropsReq", R"({"sizing":null})", "invalid type: null, expected a string"},
      {"PropsReq", "5", "invalid type: integer `5`, expected struct PropsReq"},
      // optimisation request
      {"OptReq", opt_replace("\"budget\":10", "\"budget\":10000.0"),
       "invalid type: floating point `10000.0`, expected usize"},
      {"OptReq", opt_replace("\"seed\":1", "\"seed\":-1"), "invalid value: integer `-1`, expected u64"},
      {"OptReq", opt_replace(",\"requireAll\":true", ""), "missing field `requireAll`"},
      {"OptReq", opt_replace("\"seed\":1,", ""), "missing field `seed`"},
      {"OptReq", opt_replace("\"seed\":1,", "").replace(opt_replace("\"seed\":1,", "").find(",\"markets\":[]"), 13, ""),
       "missing field `seed`"},
      {"OptReq", R"("x")", R"(invalid type: string "x", expected struct OptReq)"},
      {"OptReq", "[1,2,3,4,5,6,7,8,9,10]", "invalid type: integer `1`, expected struct RunReq"},
      {"OptReq", opt_replace("\"params\":[]", "\"params\":{}"), "invalid type: map, expected a sequence"},
      {"OptReq", opt_replace("\"halving\":false", "\"halving\":null"),
       "invalid type: null, expected a boolean"},
      {"params", R"([["len",5,50]])", "invalid length 3, expected struct ParamReq with 4 elements"},
      {"params", R"([["len",5,50,0,1]])", "invalid length 5, expected fewer elements in array"},
      {"params", R"([{"name":"len","lo":null,"hi":1,"step":0}])", "invalid type: null, expected f64"},
      {"params", R"([{"name":"len","lo":1,"step":0}])", "missing field `hi`"},
      {"params", R"([5])", "invalid type: integer `5`, expected struct ParamReq"},
      {"params", R"({})", "invalid type: map, expected a sequence"},
      {"markets", R"([{"dataset":"a"}])", "missing field `tf`"},
      {"markets", R"([["a"]])", "invalid length 1, expected struct MarketReq with 2 elements"},
      {"markets", R"([5])", "invalid type: integer `5`, expected struct MarketReq"},
      {"Market", R"([{}])", "missing field `dataset`"},
      {"Market", R"([[]])", "invalid length 0, expected struct Market with 2 elements"},
      {"Market", R"([["a","b","c"]])", "invalid length 3, expected fewer elements in array"},
      {"Market", R"([5])", "invalid type: integer `5`, expected struct Market"},
      // Monte Carlo and card edit
      {"McReq", R"({"shuffle":false,"runs":1000.0,"variation":0,"keep_sign":true,"dd_pct":false,"dd_mult":2})",
       "invalid type: floating point `1000.0`, expected usize"},
      {"McReq", R"({"shuffle":false,"runs":-5,"variation":0,"keep_sign":true,"dd_pct":false,"dd_mult":2})",
       "invalid value: integer `-5`, expected usize"},
      {"McReq", R"({"shuffle":false,"runs":5,"variation":0,"keep_sign":true,"dd_pct":false})",
       "missing field `dd_mult`"},
      {"McReq", "{}", "missing field `shuffle`"},
      {"McReq", "[false,1,0,true,false]", "invalid length 5, expected struct McReq with 6 elements"},
      {"McReq", "[false,1,0,true,false,2,3]", "invalid length 7, expected fewer elements in array"},
      {"McReq", R"({"shuffle":0,"runs":5})", "invalid type: integer `0`, expected a boolean"},
      {"McReq", "true", "invalid type: boolean `true`, expected struct McReq"},
      {"Edit", "[]", "invalid length 0, expected struct Edit with 4 elements"},
      {"Edit", "[0.5]", "invalid length 1, expected struct Edit with 4 elements"},
      {"Edit", "[0.5,null,null,null,1]", "invalid length 5, expected fewer elements in array"},
      {"Edit", "{}", "missing field `qty`"},
      {"Edit", R"({"qty":null})", "invalid type: null, expected f64"},
      {"Edit", R"({"qty":1,"tp":"x"})", R"(invalid type: string "x", expected f64)"},
      {"Edit", "null", "invalid type: null, expected struct Edit"},
      // prop-firm value types
      {"AssetClass", R"("Futures")",
       "unknown variant `Futures`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`"},
      {"AssetClass", R"({"crypto":true})", "invalid type: boolean `true`, expected unit"},
      {"AssetClass", R"({"crypto":null,"perps":null})",
       "invalid value: map, expected map with a single key"},
      {"AssetClass", "{}", "invalid value: map, expected map with a single key"},
      {"AssetClass", R"({"Crypto":null})",
       "unknown variant `Crypto`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`"},
      {"AssetClass", "1", "invalid type: integer `1`, expected string or map"},
      {"AssetClass", "null", "invalid type: null, expected string or map"},
      {"AssetClasses", R"("crypto")", R"(invalid type: string "crypto", expected a sequence)"},
      {"AssetClasses", R"(["crypto","x"])",
       "unknown variant `x`, expected one of `forex_cfd`, `futures`, `crypto`, `perps`"},
      {"DrawdownMode", "1", "invalid type: integer `1`, expected string or map"},
      {"DrawdownMode", R"("trail")",
       "unknown variant `trail`, expected one of `static`, `trail_eod`, `trail_intraday`"},
      {"Amount", R"("5000")", "data did not match any variant of untagged enum Amount"},
      {"Amount", "[5000,null]", "data did not match any variant of untagged enum Amount"},
      {"Amount", "true", "data did not match any variant of untagged enum Amount"},
      {"Amount", "{}", "data did not match any variant of untagged enum Amount"},
      // program
      {"Program", R"({"Overnight":true})", "unknown field `Overnight`, expected " + prog_keys},
      {"Program", R"({"split":null})", "invalid type: null, expected f64"},
      {"Program", R"({"fees":5})", "invalid type: integer `5`, expected a sequence"},
      {"Program", R"({"accounts":[1,null]})", "invalid type: null, expected f64"},
      {"Program", R"({"name":null})", "invalid type: null, expected a string"},
      {"Program", R"({"overnight":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"Program", R"({"not_checked":[1]})", "invalid type: integer `1`, expected a string"},
      {"Program", R"({"phases":[{"min_days":3.0}]})", "invalid type: floating point `3.0`, expected u32"},
      {"Program", R"({"phases":[{"min_days":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Program", R"({"phases":[{"max_days":-1}]})", "invalid value: integer `-1`, expected u32"},
      {"Program", R"({"phases":[{"target_pct":8,"x":1}]})",
       "unknown field `x`, expected one of `target_pct`, `target`, `min_days`, `max_days`"},
      {"Program", R"({"phases":[5]})", "invalid type: integer `5`, expected struct PhaseSpec"},
      {"Program", R"({"phases":[[1,2,3,4,5]]})", "invalid length 5, expected fewer elements in array"},
      {"Program", R"({"phases":{}})", "invalid type: map, expected a sequence"},
      {"Program", R"({"max_qty":"5"})", "data did not match any variant of untagged enum Amount"},
      {"Program", R"({"dd":"Static"})",
       "unknown variant `Static`, expected one of `static`, `trail_eod`, `trail_intraday`"},
      {"Program", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]",
       "invalid type: integer `1`, expected a string"},
      {"Program",
       R"(["",[],[],"USD",80,[],null,null,null,null,"static",false,null,true,true,null,null,[],"","",1])",
       "invalid length 21, expected fewer elements in array"},
      {"Program", "5", "invalid type: integer `5`, expected struct Program"},
      // the member whose key sorts first reports (upper case before lower case)
      {"Program", R"({"weekend":1,"Accounts":2})", "unknown field `Accounts`, expected " + prog_keys},
      {"Programs", "{}", "invalid type: map, expected a sequence"},
      {"Programs", R"([{},{"x":1}])", "unknown field `x`, expected " + prog_keys},
      // plan
      {"Plan", "[\"\",[],\"\",\"\",\"\",0.3,{},[],null,1,30,\"\",null,3,128,1]",
       "invalid length 16, expected fewer elements in array"},
      {"Plan", R"({"prop":"x"})", R"(invalid type: string "x", expected struct PropGoal)"},
      {"Plan", R"({"start":{}})", "missing field `name`"},
      {"Plan", R"({"start":{"name":"a"}})", "missing field `src`"},
      {"Plan", R"({"start":["a"]})", "invalid length 1, expected struct Start with 2 elements"},
      {"Plan", R"({"start":5})", "invalid type: integer `5`, expected struct Start"},
      {"Plan", R"({"targets":[null]})", "invalid type: null, expected struct Target"},
      {"Plan", R"({"targets":[{"min":"1"}]})", R"(invalid type: string "1", expected f64)"},
      {"Plan", R"({"targets":[["a",1,2,3,4,5]]})", "invalid length 6, expected fewer elements in array"},
      {"Plan", R"({"count":-1})", "invalid value: integer `-1`, expected usize"},
      {"Plan", R"({"count":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"Plan", R"({"budget":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {"Plan", R"({"prop":{"account":-1}})", "invalid value: integer `-1`, expected usize"},
      {"Plan", R"({"prop":{"program":{"x":1}}})", "unknown field `x`, expected " + prog_keys},
      {"Plan", "null", "invalid type: null, expected struct Plan"},
      {"Plan", R"({"markets":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {"Plan", R"({"markets":[{"tf":"1h"}]})", "missing field `dataset`"},
      {"Plan", R"({"name":1,"budget":-1})", "invalid value: integer `-1`, expected usize"},
      {"Plan", R"({"oos":null})", "invalid type: null, expected f64"},
      {"Plan", R"({"props":null})", "invalid type: null, expected struct PropsReq"},
  };
  // A parsed object is walked in key order, which decides the message when two members are bad.
  // For `{"name":1,"budget":-1}` the plan reader complains about `budget`, because b sorts before
  // n, although `name` stands first in the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader + " " + c.input);
    // Parsing is a step of its own and must succeed. A syntax slip in a table entry then fails
    // here and is not mistaken for a reader's refusal.
    auto v = parse_json_value(c.input);
    ASSERT_TRUE(v.ok()) << v.error();
    // at() throws for a reader name that is not in the map, so a misspelt name fails the test
    // instead of adding an empty entry.
    EXPECT_EQ(value_readers().at(c.reader)(*v), c.msg);
  }
}

// Readers of stored text: the same messages plus the position; duplicates and surplus
// elements are the text reader's own.
TEST(TextReaders, Failures) {
  // Matches the position that text readers append. It is anchored at the end, so a message that
  // mentions a line elsewhere would keep that part.
  const std::regex pos(" at line [0-9]+ column [0-9]+$");
  // The 130 lists inside two objects pass the nesting limit of 128. They sit under `comment`,
  // which the plan reader skips, so this also shows that skipped values count towards the depth.
  std::string deep = "{\"plan\":{\"comment\":" + std::string(130, '[') + std::string(130, ']') + "}}";
  // The stored-text rules differ from the value rules in three visible ways. A repeated known key
  // is refused, surplus array elements give "trailing characters", and a wrong token for an enum
  // such as `dd` gives "expected value". Unknown keys may repeat, as `id` does, yet their values
  // must still be valid JSON: `[1,` followed by another comma is refused. An array is read in
  // order, so `[1,2,...]` for the properties accepts 1 as `capital` and stops at 2, where a string
  // is due.
  std::vector<ErrCase> cases{
      {"RunReq", R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"RunReq", run_with(R"("id":[1,{"x":null}],"id":2)"), ""},
      {"RunReq", run_with(R"("id":[1,)"), "expected value"},
      {"RunReq", R"(["a","b","c","d","e","f","g",[],{},1])", "trailing characters"},
      {"RunReq", R"(["a","b","c","d","e","f","g",[]])",
       "invalid length 8, expected struct RunReq with 9 elements"},
      {"RunReq", run_with_inputs(R"([["a",1,2]])"), "trailing characters"},
      {"RunReq", run_with_inputs(R"([["a"]])"), "invalid length 1, expected a tuple of size 2"},
      {"RunReq", run_with_props(R"({"tick":1,"tick":2})"), "duplicate field `tick`"},
      {"RunReq", run_with_props(R"({"pyramiding":2.0})"),
       "invalid type: floating point `2.0`, expected u32"},
      {"RunReq", run_with_props("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"),
       "invalid type: integer `2`, expected a string"},
      {"RunReq", std::string(RUN) + "x", "trailing characters"},
      {"RunReq", "{}", "missing field `name`"},
      {"OptReq", "[" + std::string(RUN) + "]", "invalid length 1, expected struct OptReq with 11 elements"},
      {"Program", R"({"overnight":true,"overnight":false})", "duplicate field `overnight`"},
      {"Program", R"({"Overnight":true})", "unknown field `Overnight`, expected one of `name`, "
                                            "`accounts`, `fees`, `currency`, `split`, `phases`, "
                                            "`daily_loss_pct`, `daily_loss`, `max_dd_pct`, "
                                            "`max_dd`, `dd`, `dd_lock`, `consistency_pct`, "
                                            "`overnight`, `weekend`, `max_qty`, `max_leverage`, "
                                            "`not_checked`, `stand`, `source`"},
      {"Program", R"({"dd":{}})", "expected value"},
      {"Program", R"({"dd":{"static":1}})", "invalid type: integer `1`, expected unit"},
      {"Program", R"({"dd":{"static":null,"x":null}})", "expected value"},
      {"Program", R"({"dd":5})", "expected value"},
      {"Program", R"({"dd":{"x":null}})",
       "unknown variant `x`, expected one of `static`, `trail_eod`, `trail_intraday`"},
      {"Program", R"({"max_qty":"5"})", "data did not match any variant of untagged enum Amount"},
      {"Program", R"({"max_qty":[1,)", "EOF while parsing a value"},
      {"Program", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]",
       "invalid type: integer `1`, expected a string"},
      {"Program",
       R"(["",[],[],"USD",80,[],null,null,null,null,"static",false,null,true,true,null,null,[],"","",1])",
       "trailing characters"},
      {"Program", R"({"phases":[{"min_days":1,"min_days":2}]})", "duplicate field `min_days`"},
      {"Program", "{} {}", "trailing characters"},
      {"Plan", R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"Plan", "[\"\",[],\"\",\"\",\"\",0.3,{},[],null,1,30,\"\",null,3,128,1]", "trailing characters"},
      {"Plan", R"({"start":["a","b","c"]})", "trailing characters"},
      {"Plan", R"({"targets":[{"crit":"a","crit":"b"}]})", "duplicate field `crit`"},
      {"Plan", R"({"markets":[{"dataset":"a","dataset":"b"}]})", "duplicate field `dataset`"},
      {"State", "[{},[],[],[],\"\",\"\",0,0,0,0,0,\"\",1]", "trailing characters"},
      {"State", R"({"attempts":["x"]})", R"(invalid type: string "x", expected struct Attempt)"},
      {"State", R"({"families":[1]})", "invalid type: integer `1`, expected struct Family"},
      {"State", R"({"found":[null]})", "invalid type: null, expected struct Found"},
      {"State", R"({"found":[{"daily":[[1,2]]}]})", "invalid length 2, expected a tuple of size 3"},
      {"State", R"({"found":[{"daily":[[1,2,0.5,1]]}]})", "trailing characters"},
      {"State", R"({"found":[{"daily":[[1,2147483648,0.5]]}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {"State", R"({"found":[{"daily":[[1,-2147483649,0.5]]}]})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"State", R"({"found":[{"daily":[[-1,2,0.5]]}]})", "invalid value: integer `-1`, expected usize"},
      {"State", R"({"status":"a","status":"b"})", "duplicate field `status`"},
      {"State", R"({"attempts":[{"n":-1}]})", "invalid value: integer `-1`, expected usize"},
      {"State", R"({"attempts":[{"ms":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {"State", R"({"attempts":[{"x":[{}]}]})", "invalid type: map, expected a tuple of size 2"},
      {"State", R"({"attempts":[{"x":[["a"]]}]})", "invalid length 1, expected a tuple of size 2"},
      {"State", R"({"attempts":[{"isV":[1]}]})", "invalid type: integer `1`, expected a sequence"},
      {"State", R"({"attempts":[{"oosOk":null}]})", "invalid type: null, expected a boolean"},
      {"State", R"({"families":[{"best":1.0}]})", "invalid type: floating point `1.0`, expected usize"},
      {"State", R"({"elapsedMs":-3})", "invalid value: integer `-3`, expected u64"},
      {"State", R"({"status":null})", "invalid type: null, expected a string"},
      {"State", R"("x")", R"(invalid type: string "x", expected struct State)"},
      {"State", R"({"plan":5})", "invalid type: integer `5`, expected struct Plan"},
      {"State", R"({"plan":{"count":1.5}})", "invalid type: floating point `1.5`, expected usize"},
      {"State", R"({"cost":1e400})", "number out of range"},
      {"State", R"({"status":"x)", "EOF while parsing a string"},
      {"State", R"({"status":"x",})", "trailing comma"},
      {"State", R"({"status" "x"})", "expected `:`"},
      {"State", R"({"status":"x" "y"})", "expected `,` or `}`"},
      {"State", R"({"attempts":[{} {}]})", "expected `,` or `]`"},
      {"State", R"({"status":tru})", "expected ident"},
      {"State", R"({5:1})", "key must be a string"},
      {"State", "", "EOF while parsing a value"},
      {"State", "{", "EOF while parsing an object"},
      {"State", R"({"attempts":[)", "EOF while parsing a list"},
      {"State", deep, "recursion limit exceeded"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"contract":["futures",0.25,50,1]})",
       "missing field `dry`"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"dry":true})",
       "missing field `contract`"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"dry":true,"contract":null})",
       "invalid type: null, expected struct Contract"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"dry":1,"contract":null})",
       "invalid type: integer `1`, expected a boolean"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"dry":true,"contract":{"market":"futures","tick":0.25,"pointValue":50,"qty_step":1}})",
       "missing field `point_value`"},
      {"CsvOpts", R"({"symbol":"a","source":"b","tz":"UTC","at_close":false,"dry":true,"contract":{"market":"futures","tick":null,"point_value":50,"qty_step":1}})",
       "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 200 characters because some inputs, such as the deeply nested one, are
    // long and say nothing more towards their end.
    SCOPED_TRACE(c.reader + " " + c.input.substr(0, 200));
    std::string got = text_readers().at(c.reader)(c.input);
    // An accepted input gives an empty string with no position in it, so it has to leave the loop
    // before the position check.
    if (c.msg.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    // The position is required before it is removed. regex_replace returns a text without a match
    // unchanged, so the comparison below could not notice a message that lacks its position.
    ASSERT_TRUE(std::regex_search(got, pos)) << got;
    EXPECT_EQ(std::regex_replace(got, pos, ""), c.msg);
  }
}

TEST(TextReaders, PositionCountsLines) {
  // Exact positions are pinned here because the table above strips them. The fault is on the
  // second line, so the line number must advance and the column must count from that line's start,
  // not from the start of the text.
  auto r = loop_state_from_json("{\n  \"status\": 5\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string at line 2 column 14");
  // A missing field can be known only once the object ends, so the message points at the closing
  // brace, column 2 of `{}`.
  auto m = run_req_from_json("{}");
  EXPECT_EQ(m.error(), "missing field `name` at line 1 column 2");
}

// ---------------------------------------------------------------- successful reads

RunReq sample_run() {
  // The values are picked to be awkward: `src` holds a newline, a tab, quotes, a non-ASCII letter
  // and a control character, and `inputs` names `fast` twice with a tiny negative number last. A
  // writer that escapes wrongly, or a reader that merges or reorders inputs, will not give an
  // equal record back. The properties not set here keep their defaults.
  RunReq r;
  r.name = "ema_cross.rs";
  r.src = "fn main() {\n\t\"x\" é \x01}";
  r.dataset = "binance/BTCUSDT/1m";
  r.tf = "1h";
  r.from = "2023-01-01";
  r.to = "2024-01-01";
  r.roll = "ny";
  r.inputs = {{"fast", 12}, {"slow", 26.5}, {"fast", -1e-7}};
  r.props.capital = 50000;
  r.props.sizing = "risk";
  r.props.pyramiding = 3;
  r.props.commission = "pct";
  r.props.commission_value = 0.1;
  r.props.magnifier = true;
  return r;
}

TEST(RunReq, ReadsDefaultsAndSkipsUnknownKeys) {
  // Both added keys are unknown to a run request. `Capital` also shows that a property name is not
  // picked up at the outer level.
  auto v = parse_json_value(run_with(R"("id":[1,{"a":null}],"Capital":5)"));
  ASSERT_TRUE(v.ok());
  auto r = run_req_from_value(*v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->props, props_req_defaults());
  EXPECT_EQ(r->name, "a.rs");

  // Keys match by exact spelling. `point_value` and `qty_step` are not the spellings `pointValue`
  // and `qtyStep`, so they are skipped and the defaults 1.0 and 1e-8 stay. `sizing` is taken as
  // any string: "PCT" is stored as given, with no check against known modes.
  auto p = props_req_from_value(Json::parse(R"({"point_value":5,"Capital":1,"qty_step":2,"capital":100000,"sizing":"PCT"})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->point_value, 1.0);
  EXPECT_EQ(p->qty_step, 1e-8);
  EXPECT_EQ(p->capital, 100000.0);
  EXPECT_EQ(p->sizing, "PCT");

  // Unlike a run request, properties may be a short array: the three elements fill `capital`,
  // `sizing` and `size`, and the rest keep their defaults. An empty array gives all defaults.
  auto a = props_req_from_value(Json::parse(R"([50000,"cash",1000])"));
  ASSERT_TRUE(a.ok());
  PropsReq want = props_req_defaults();
  want.capital = 50000;
  want.sizing = "cash";
  want.size = 1000;
  EXPECT_EQ(*a, want);
  EXPECT_EQ(props_req_from_value(Json::parse(R"({"pyramiding":0})"))->pyramiding, 0u);
  EXPECT_EQ(props_req_from_value(Json::parse(R"({"pyramiding":2})"))->pyramiding, 2u);
  EXPECT_EQ(props_req_from_value(Json::array())->capital, 100000.0);

  // Inputs are a list of pairs, not a map, so a repeated name is kept twice in its given order.
  auto dup = run_req_from_value(*parse_json_value(run_with_inputs(R"([["a",1],["a",2]])")));
  ASSERT_TRUE(dup.ok());
  ASSERT_EQ(dup->inputs.size(), 2u);
  EXPECT_EQ(dup->inputs[1], NamedValue("a", 2.0));

  // A key given twice in a command argument: the later one, no message.
  auto twice = run_req_from_value(*parse_json_value(run_with(R"("tf":"5m")")));
  ASSERT_TRUE(twice.ok());
  // run_with puts `5m` in front, so the `1h` of RUN is the later value and wins. The text reader
  // would refuse the same input as a duplicate field.
  EXPECT_EQ(twice->tf, "1h");
}

// The numbers follow declaration order. Three of the functions answer an unknown key with one past
// the last member, which tells a caller to skip it; program_key returns an error instead, because
// a program refuses keys it does not know. Inserting a member shifts the numbers after it.
TEST(RunReq, KeyNumbers) {
  EXPECT_EQ(run_req_key("name"), 0);
  EXPECT_EQ(run_req_key("props"), 8);
  EXPECT_EQ(run_req_key("Name"), 9);
  EXPECT_EQ(props_req_key("capital"), 0);
  EXPECT_EQ(props_req_key("magnifier"), 13);
  EXPECT_EQ(props_req_key("point_value"), 14);
  EXPECT_EQ(plan_key("budget"), 14);
  EXPECT_EQ(plan_key("x"), 15);
  EXPECT_EQ(*program_key("source"), 19);
  EXPECT_FALSE(program_key("x").ok());
}

TEST(RunReq, RoundTripsBothForms) {
  RunReq r = sample_run();
  std::string text;
  write_run_req_json(r, text);
  EXPECT_EQ(text.rfind(R"({"name":"ema_cross.rs","src":"fn main() {\n\t\"x\" é \u0001}",)", 0), 0u);
  auto back = run_req_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  std::string again;
  write_run_req_json(*back, again);
  // Writing the record that was read must give the same bytes, which also covers differences that
  // == would not see.
  EXPECT_EQ(again, text);

  Json v = run_req_to_value(r);
  std::string vt = value_to_text(v);
  // The nine keys in sorted order. The loop below needs each one to be found further along than
  // the one before, which proves the order without fixing the values in between.
  std::vector<std::string> order{"dataset", "from", "inputs", "name", "props",
                                 "roll",    "src",  "tf",     "to"};
  size_t at = 0;
  for (const auto& k : order) {
    size_t p = vt.find("\"" + k + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, at) << k;
    at = p;
  }
  // The nested properties are sorted as well, and the float members left at their defaults are
  // written out in full, as with `"margin":1.0`.
  EXPECT_NE(vt.find(R"("props":{"capital":50000.0,"commission":"pct","commissionValue":0.1,"direction":"both","magnifier":true,"margin":1.0,"pointValue":1.0,"pyramiding":3,"qtyStep":1e-8,"size":100.0,"sizing":"risk","slippage":0.0,"spread":0.0,"tick":0.01})"),
            std::string::npos)
      << vt;
  // The text reader finds members by key, so it also takes the sorted text of the value form, not
  // just the declaration order that the text writer uses.
  auto from_value_text = run_req_from_json(vt);
  ASSERT_TRUE(from_value_text.ok());
  EXPECT_EQ(*from_value_text, r);
  // A Json argument selects the overload that forwards to run_req_from_value, so this call reads
  // the value itself and no text.
  auto from_value = run_req_from_json(v);
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, r);
}

TEST(RunReq, NonFiniteStoredValuesReadBack) {
  RunReq r = sample_run();
  // Infinity and NaN are both written as null, so the kind is lost: the infinite capital comes
  // back as NaN. The checks use isnan because NaN is not equal to itself, which rules out
  // comparing the whole records.
  r.props.capital = std::numeric_limits<double>::infinity();
  r.inputs[0].second = std::nan("");
  std::string text = run_req_to_json(r);
  EXPECT_NE(text.find(R"(["fast",null])"), std::string::npos);
  EXPECT_NE(text.find(R"("capital":null)"), std::string::npos);
  auto back = run_req_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(std::isnan(back->props.capital));
  EXPECT_TRUE(std::isnan(back->inputs[0].second));
  // A command argument still refuses null for a float.
  auto v = run_req_from_value(*parse_json_value(text));
  // The text is the same one the stored reader just accepted. The difference lies in the reader:
  // null for a float is tolerated where the program reads its own output, and refused where a
  // caller supplies the value.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "invalid type: null, expected f64");
}

TEST(OptReq, WritesTableOrderAndValueKeyOrder) {
  OptReq o;
  o.run = sample_run();
  // The order is name, low, high, step, as in the array form of a parameter.
  o.params = {{"len", 5, 50, 5}};
  o.method = "grid";
  o.budget = 10000;
  o.seed = 1;
  o.objectives = {"Net Profit"};
  o.validation = "single";
  o.require_all = true;
  std::string run_text = run_req_to_json(o.run);
  std::string text = opt_req_to_json(o);
  // The run request is embedded exactly as run_req_to_json writes it, so both writers must agree
  // on it. Integers such as the budget have no decimal point, while `lo`, `hi` and `step` get
  // `.0`.
  EXPECT_EQ(text, "{\"run\":" + run_text +
                      R"(,"params":[{"name":"len","lo":5.0,"hi":50.0,"step":5.0}],"method":"grid","budget":10000,"seed":1,"objectives":["Net Profit"],"constraints":[],"halving":false,"validation":"single","markets":[],"requireAll":true})");
  auto back = opt_req_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, o);
  std::string vt = value_to_text(opt_req_to_value(o));
  // The first 48 characters reach to the end of `"halving":false`: 16 for the budget with its
  // brace and comma, 17 for the constraints and 15 for halving. In the value form `budget` comes
  // first and `run` moves back.
  EXPECT_EQ(vt.substr(0, 48), R"({"budget":10000,"constraints":[],"halving":false)");
  EXPECT_NE(vt.find(R"("params":[{"hi":50.0,"lo":5.0,"name":"len","step":5.0}])"), std::string::npos);
  auto bv = opt_req_from_value(opt_req_to_value(o));
  ASSERT_TRUE(bv.ok()) << bv.error();
  EXPECT_EQ(*bv, o);
  // Extra keys are dropped.
  auto extra = opt_req_from_value(*parse_json_value("{\"space\":1,\"goals\":[]," + text.substr(1)));
  // Two unknown keys were placed in front by dropping the opening brace of `text` and writing a
  // new one. They must neither fail the read nor change the record.
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, o);
}

TEST(OptReq, ParamsAndMarkets) {
  // One list may mix both shapes: the first parameter is an array, the second an object with an
  // extra key that is skipped. A step of 0 is accepted by the reader.
  auto p = param_req_from_value(Json::parse(R"([["len",5,50,0],{"name":"b","lo":1,"hi":2,"step":0.5,"x":1}])"));
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0], (ParamReq{"len", 5, 50, 0}));
  EXPECT_EQ((*p)[1], (ParamReq{"b", 1, 2, 0.5}));
  // `tf` may be left out here and becomes an empty string, in an object and in a one-element array
  // alike. market_req_from_value is stricter and reports it as missing.
  auto m = markets_from_value(Json::parse(R"([{"dataset":"a"},["b"],["c","1h"]])"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ((*m)[0], (Market{"a", ""}));
  EXPECT_EQ((*m)[1], (Market{"b", ""}));
  EXPECT_EQ((*m)[2], (Market{"c", "1h"}));
  Plan plan;
  plan.markets = *m;
  std::string t = plan_to_json(plan);
  EXPECT_NE(t.find(R"("markets":[{"dataset":"a","tf":""},{"dataset":"b","tf":""},{"dataset":"c","tf":"1h"}])"),
            std::string::npos);
  // A reader given a TextReader reads one value from a larger text, so it must accept what follows
  // instead of reporting trailing characters. The space and the comma after the list check that it
  // stops there.
  TextReader r(R"( [{"dataset":"x"}] ,)");
  auto mt = markets_from_json(r);
  ASSERT_TRUE(mt.ok()) << mt.error();
  EXPECT_EQ((*mt)[0], (Market{"x", ""}));
  EXPECT_EQ(r.peek(), ',');  // left right after the value
}

TEST(McReqAndEdit, Reads) {
  // Whole numbers are accepted for the float members, so `variation` 0 and `dd_mult` 2 become 0.0
  // and 2.0, whereas `runs` has to be an integer. The unknown `method` is skipped.
  auto mc = mc_req_from_value(Json::parse(R"({"shuffle":true,"runs":1000,"variation":0,"keep_sign":true,"dd_pct":false,"dd_mult":2,"method":"x"})"));
  ASSERT_TRUE(mc.ok()) << mc.error();
  EXPECT_EQ(*mc, (McReq{true, 1000, 0.0, true, false, 2.0}));
  // Zero runs and a variation of -0.5 pass: the reader checks types and the integer range, not
  // whether the options make sense.
  auto mca = mc_req_from_value(Json::parse("[false,0,-0.5,false,true,0.5]"));
  ASSERT_TRUE(mca.ok());
  EXPECT_EQ(*mca, (McReq{false, 0, -0.5, false, true, 0.5}));

  auto e = edit_from_value(Json::parse(R"({"qty":0.5})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (Edit{0.5, std::nullopt, std::nullopt, std::nullopt}));
  // The record's order is quantity, price, stop, target, whatever the order of the keys: `price` 2
  // lands second and `tp` 3 last. A null and an absent key both leave a member empty, but `qty`
  // must be a number.
  auto e2 = edit_from_value(Json::parse(R"({"qty":1,"sl":null,"tp":3,"price":2})"));
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(*e2, (Edit{1, 2.0, std::nullopt, 3.0}));
  auto e3 = edit_from_value(Json::parse("[0.5,null,null,null]"));
  ASSERT_TRUE(e3.ok());
  EXPECT_EQ(e3->qty, 0.5);
}

TEST(PropValues, Reads) {
  // An enum value may be a plain string or an object whose one key is the name and whose value is
  // null. Both forms give the same result.
  EXPECT_EQ(*asset_class_from_value(Json::parse(R"({"crypto":null})")), AssetClass::crypto);
  // The list keeps its order and its repeats; it is not turned into a set.
  auto list = asset_class_list_from_value(Json::parse(R"(["perps","forex_cfd","perps"])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<AssetClass>{AssetClass::perps, AssetClass::forex_cfd, AssetClass::perps}));
  EXPECT_EQ(value_to_text(asset_classes_to_value(*list)), R"(["perps","forex_cfd","perps"])");
  EXPECT_EQ(*drawdown_mode_from_value(Json("trail_eod")), DrawdownMode::trail_eod);
  TextReader t(R"({ "trail_intraday" : null })");
  EXPECT_EQ(*drawdown_mode_from_json(t), DrawdownMode::trail_intraday);
  Json obj = Json::object();
  // The enumerator ends in an underscore because `static` is a C++ keyword; the JSON text has no
  // underscore.
  value_map_put_dd(obj, DrawdownMode::static_);
  EXPECT_EQ(value_to_text(obj), R"({"dd":"static"})");

  // The first star opens the Result and the second the optional inside it. An amount is one number
  // or a list of numbers, and the two stay distinct: 5000 does not equal a list holding 5000.
  auto one = amount_from_value(Json(5000));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(**one, Amount{5000.0});
  auto per = amount_from_value(Json::parse("[5000,10000]"));
  EXPECT_EQ(**per, Amount{(std::vector<double>{5000, 10000})});
  // An empty list is still an amount, while null is a successful read of no amount at all. Code
  // that tests only for presence will see these two differently.
  EXPECT_EQ(**amount_from_value(Json::array()), Amount{std::vector<double>{}});
  EXPECT_FALSE(amount_from_value(Json(nullptr))->has_value());
  // The writer adds members to an object already opened and puts a comma between them, but none
  // after the opening brace. Closing the object is left to the caller. An empty amount is written
  // as null, and so is a NaN inside a list.
  std::string s = "{";
  write_amount_member(s, "a", Amount{5000.0});
  write_amount_member(s, "b", Amount{std::vector<double>{1, std::nan("")}});
  write_amount_member(s, "c", std::nullopt);
  EXPECT_EQ(s, R"({"a":5000.0,"b":[1.0,null],"c":null)");
}

TEST(Program, DefaultsAndWrittenForm) {
  auto p = program_from_value(Json::object());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Program{});
  const char* DEFAULT =
      R"({"name":"","accounts":[],"fees":[],"currency":"USD","split":80.0,"dd":"static","overnight":true,"weekend":true,"stand":"","source":""})";
  // Empty optional members, `phases` and `not_checked` are left out, while the empty `accounts`
  // and `fees` are still written. Reading the short form must restore the same default program, so
  // a member that is left out has to have exactly its default value.
  EXPECT_EQ(program_to_json(*p), DEFAULT);
  EXPECT_EQ(*program_from_json(DEFAULT), Program{});
  EXPECT_EQ(*program_from_value(Json::array()), Program{});
  auto named = program_from_value(Json::parse(R"(["FTMO"])"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->name, "FTMO");
  EXPECT_EQ(named->currency, "USD");

  // This input uses the looser forms the reader takes: a null for an optional number, whole
  // numbers for floats, the object form of `dd`, and amounts both as one number and as a list.
  auto q = program_from_value(Json::parse(
      R"({"split":80,"daily_loss_pct":null,"fees":[1,2.5],"max_qty":5,"max_dd":[1000,2000],"dd":{"trail_eod":null},"dd_lock":true,"consistency_pct":30,"phases":[{"min_days":0},{"target_pct":8,"target":[800],"min_days":4,"max_days":30}]})"));
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(q->split, 80.0);
  EXPECT_FALSE(q->daily_loss_pct.has_value());
  EXPECT_EQ(q->max_qty, std::optional<Amount>(Amount{5.0}));
  std::string text = program_to_json(*q);
  // The written form is the normal one: `dd` is a string again and the null percentage is gone.
  // The first phase becomes `{}` because its `min_days` is 0, which is what a phase without that
  // key has; the comparison after reading back depends on this.
  EXPECT_EQ(text,
            R"({"name":"","accounts":[],"fees":[1.0,2.5],"currency":"USD","split":80.0,"phases":[{},{"target_pct":8.0,"target":[800.0],"min_days":4,"max_days":30}],"max_dd":[1000.0,2000.0],"dd":"trail_eod","dd_lock":true,"consistency_pct":30.0,"overnight":true,"weekend":true,"max_qty":5.0,"stand":"","source":""})");
  auto back = program_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *q);
  auto bv = program_from_value(program_to_value(*q));
  ASSERT_TRUE(bv.ok()) << bv.error();
  EXPECT_EQ(*bv, *q);
  // phases empty: no key written
  auto noph = program_from_value(Json::parse(R"({"phases":[]})"));
  // An empty list of phases and no list at all are the same program, so the key is dropped.
  EXPECT_EQ(program_to_json(*noph).find("phases"), std::string::npos);
  auto list = program_list_from_value(Json::parse(R"([{},{"name":"b"}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST(Plan, DefaultsAndForms) {
  // Every member of a plan has a default, so an empty object and an empty array are both complete,
  // in value form and in text form.
  EXPECT_EQ(*plan_from_value(Json::object()), plan_defaults());
  EXPECT_EQ(*plan_from_value(Json::array()), plan_defaults());
  EXPECT_EQ(*plan_from_json("{}"), plan_defaults());
  EXPECT_EQ(*plan_from_json("[]"), plan_defaults());
  EXPECT_EQ(plan_from_value(Json::parse(R"(["n"])"))->name, "n");
  // A short array fills members from the front: name, markets, from. The market inside it is an
  // array too, which shows that the two shapes can be nested.
  auto three = plan_from_value(Json::parse(R"(["n",[["d","1h"]],"2020-01-01"])"));
  ASSERT_TRUE(three.ok()) << three.error();
  Plan want = plan_defaults();
  want.name = "n";
  want.markets = {{"d", "1h"}};
  want.from = "2020-01-01";
  EXPECT_EQ(*three, want);
  EXPECT_EQ(*plan_from_value(Json::parse(R"({"comment":[1,2,{}]})")), plan_defaults());

  // For `prop`, an empty object means a goal with default settings, such as a rate of 0.5, while
  // null means no goal. A list with one empty target likewise holds one default target and is not
  // an empty list. `count` 0 is accepted, and the budget shows that the full unsigned 64-bit range
  // survives.
  auto goal = plan_from_value(Json::parse(R"({"prop":{},"start":null,"targets":[{}],"minutes":45,"count":0,"budget":18446744073709551615})"));
  ASSERT_TRUE(goal.ok()) << goal.error();
  ASSERT_TRUE(goal->prop.has_value());
  EXPECT_EQ(*goal->prop, PropGoal{});
  EXPECT_EQ(goal->prop->rate, 0.5);
  EXPECT_FALSE(goal->start.has_value());
  ASSERT_EQ(goal->targets.size(), 1u);
  EXPECT_EQ(goal->targets[0], Target{});
  EXPECT_EQ(goal->minutes, 45.0);
  EXPECT_EQ(goal->count, 0u);
  EXPECT_EQ(goal->budget, UINT64_MAX);
  EXPECT_FALSE(plan_from_value(Json::parse(R"({"prop":null})"))->prop.has_value());
  // Limits use the key `oosMin`, and a null limit means that none is set.
  auto tmin = plan_from_value(Json::parse(R"({"targets":[{"crit":"Net Profit","min":null,"oosMin":5}]})"));
  EXPECT_FALSE(tmin->targets[0].min.has_value());
  EXPECT_EQ(tmin->targets[0].oos_min, 5.0);
  auto acc = plan_from_value(Json::parse(R"({"prop":{"account":2,"program":{"accounts":[1,2,3]}}})"));
  EXPECT_EQ(acc->prop->account, 2u);

  Plan bare = plan_defaults();
  // A target with no limits is the case in which an absent value must be spelled as null.
  bare.targets = {Target{"Sharpe", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  std::string t = plan_to_json(bare);
  // A plan writes its empty members as null, unlike a program, which omits them. The whole text is
  // pinned because it also fixes the declaration order and the defaults; changing any default of
  // the plan or its properties changes this line.
  EXPECT_EQ(t, std::string(R"({"name":"loop","markets":[],"from":"","to":"","roll":"utc","oos":0.3,"props":{"capital":100000.0,"sizing":"pct","size":100.0,"pyramiding":1,"direction":"both","commission":"none","commissionValue":0.0,"slippage":0.0,"tick":0.01,"pointValue":1.0,"qtyStep":1e-8,"spread":0.0,"margin":1.0,"magnifier":false},"targets":[{"crit":"Sharpe","min":null,"max":null,"oosMin":null,"oosMax":null}],"prop":null,"count":1,"minutes":30.0,"notes":"","start":null,"families":3,"budget":128})"));
  EXPECT_EQ(*plan_from_json(t), bare);
  EXPECT_EQ(*plan_from_value(plan_to_value(bare)), bare);
  std::string vt = value_to_text(plan_to_value(bare));
  EXPECT_EQ(vt.substr(0, 10), R"({"budget":)");
  // The sorted text goes through the text reader, so the two forms are interchangeable as input.
  EXPECT_EQ(*plan_from_json(vt), bare);
}

// ---------------------------------------------------------------- loop state

// A deterministic state with every kind of member, both null rules and odd numbers.
State generated_state(uint64_t seed) {
  // A xorshift generator stays at zero for ever once it is zero, and the added 1 keeps seed 0 from
  // starting there. The multiplication spreads neighbouring seeds far apart, so seeds 1 to 20 give
  // unrelated states.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // The numerator runs from -1000000 to 1000000 and the denominator from 1 to 997. Most such
  // quotients have no short decimal form, so the states compare equal after a round trip only if
  // the float text carries enough digits.
  auto real = [&]() { return double(int64_t(next() % 2000001) - 1000000) / double(1 + next() % 997); };
  State s;
  s.plan = plan_defaults();
  s.plan.name = "loop \"" + std::to_string(seed) + "\"";
  s.plan.markets = {{"binance/BTCUSDT/1m", "1h"}, {"d2", ""}};
  // The two targets have complementary gaps, so each of the four limits is once set and once
  // empty. A reader that swapped two limits would give unequal records.
  s.plan.targets = {{"Net Profit", 1.5, std::nullopt, 0.25, std::nullopt}, {"Sharpe", std::nullopt, 3, std::nullopt, 1e-9}};
  PropGoal g;
  g.id = "ftmo-100k";
  g.label = "FTMO 100k";
  g.program.name = "Challenge";
  g.program.accounts = {10000, 100000};
  // The second phase has nothing set, which covers a phase that is written with no members.
  g.program.phases = {PhaseSpec{8.0, std::nullopt, 4, 0}, PhaseSpec{}};
  g.program.max_dd = Amount{std::vector<double>{1000, 10000}};
  g.program.dd = DrawdownMode::trail_intraday;
  g.program.not_checked = {"news"};
  g.account = 1;
  g.rate = 0.75;
  s.plan.prop = g;
  s.plan.start = Start{"start.rs", "fn x() {}\n"};
  s.plan.minutes = 12.5;
  // Five attempts take families 0, 1, 2, 0, 1, although only families 0 and 1 are added below. The
  // round trip passes with this, so the readers do not check such references.
  for (int k = 0; k < 5; ++k) {
    Attempt a;
    a.n = uint64_t(k + 1);
    a.family = uint64_t(k % 3);
    a.name = "s" + std::to_string(k);
    a.src = "// é\t" + std::to_string(next());
    a.key = std::to_string(next());
    a.result = k % 2 ? "pass" : "miss";
    a.note = k == 3 ? "build: error\n  --> x" : "";
    a.score = real();
    a.x = {{"len", real()}, {"mult", double(next() % 100)}};
    // Rows mix numbers and gaps, with a gap in the middle and one at the start. The next line adds
    // an empty row, which has to stay a row and not disappear.
    a.is_v = {{real(), std::nullopt, real()}, {std::nullopt, 2.0, real()}};
    a.oos_v = {{}, {real()}};
    a.oos_ok = k % 2 == 1;
    a.tested = next() % 1000;
    a.hash = "abc" + std::to_string(k);
    // This takes all 64 bits. Passing it through a double would lose low digits above 2 to the
    // power 53, so both forms have to keep it as an integer.
    a.ms = next();
    s.attempts.push_back(a);
  }
  s.families = {Family{0, 1, real(), 2, true}, Family{1, std::nullopt, -1.0, 0, false}};
  // The daily entries hold edge values: a negative zero, the smallest 32-bit integer and a very
  // small float. The second found entry has no days at all.
  s.found = {Found{1, {{0, -3, real()}, {1, 19700, -0.0}, {1, INT32_MIN, 1e-300}}}, Found{3, {}}};
  s.status = "running";
  s.error = "";
  s.elapsed_ms = UINT64_MAX;
  s.calls = 42;
  s.cost = 0.0123;
  s.best = real();
  s.stale = 2;
  s.step = "Schritt 3";
  return s;
}

TEST(LoopState, GeneratedStateRoundTripsInBothForms) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    State s = generated_state(seed);
    std::string text = loop_state_to_json(s);
    EXPECT_EQ(text.substr(0, 8), R"({"plan":)");
    auto back = loop_state_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    // Comparing the texts is stricter than ==, which treats 0.0 and -0.0 as equal. The daily -0.0
    // would lose its sign unnoticed without this line.
    EXPECT_EQ(loop_state_to_json(*back), text);
    // The printed value form lists keys in byte order and reads back equal too.
    std::string vt = value_to_text(loop_state_to_value(s));
    EXPECT_EQ(vt.substr(0, 13), R"({"attempts":[)");
    // The first attempt starts with `family` since that sorts before its other keys, so the nested
    // objects are sorted too.
    EXPECT_EQ(vt.substr(13, 10), R"({"family":)");
    auto vback = loop_state_from_json(vt);
    ASSERT_TRUE(vback.ok()) << vback.error();
    EXPECT_EQ(*vback, s);
  }
}

TEST(LoopState, DefaultsAndShapes) {
  EXPECT_EQ(*loop_state_from_json("{}"), State{});
  EXPECT_EQ(*loop_state_from_json(" [ ] "), State{});
  // The two elements are the plan and the attempts; the members after them keep their defaults,
  // and so do the members of the plan other than its name.
  auto two = loop_state_from_json(R"([{"name":"p"},[]])");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->plan.name, "p");
  EXPECT_EQ(two->best, 0.0);
  // `Status` is an unknown key because case matters. It is skipped and does not count as a
  // duplicate of `status`.
  auto keys = loop_state_from_json(R"({"Status":"x","step":"s","status":"running"})");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->status, "running");
  // A null and a missing `best` both read as no value, and the writer then spells both as null, so
  // the difference does not survive a rewrite.
  auto fam = loop_state_from_json(R"({"families":[{"best":null},{}]})");
  ASSERT_TRUE(fam.ok());
  EXPECT_FALSE(fam->families[0].best.has_value());
  EXPECT_FALSE(fam->families[1].best.has_value());
  EXPECT_NE(loop_state_to_json(*fam).find(R"("families":[{"id":0,"best":null,"score":0.0,"stale":0,"active":false},)"),
            std::string::npos);
  // Inside the rows, null stands for a missing figure and keeps its place, so the later figures do
  // not shift. The integer 2 is stored as a float and written back as 2.0.
  auto isv = loop_state_from_json(R"({"attempts":[{"isV":[[1.5,null],[null,2]]}]})");
  ASSERT_TRUE(isv.ok());
  const auto& rows = isv->attempts[0].is_v;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], 1.5);
  EXPECT_FALSE(rows[0][1].has_value());
  EXPECT_NE(loop_state_to_json(*isv).find(R"("isV":[[1.5,null],[null,2.0]])"), std::string::npos);
}

TEST(LoopState, NonFiniteValuesStayReadable) {
  State s = generated_state(7);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // The odd values are spread over each level: the state itself, an attempt, a family, a found
  // entry, the plan, its goal and the goal's program. One unreadable null at any of these places
  // would make the whole state fail to load.
  s.cost = inf;
  s.best = nan;
  s.attempts[0].score = -inf;
  s.attempts[0].x[0].second = nan;
  s.attempts[0].is_v[0][0] = nan;
  s.families[0].score = nan;
  s.found[0].daily[0].ret = inf;
  s.plan.oos = nan;
  s.plan.prop->rate = inf;
  s.plan.prop->program.accounts[0] = nan;
  // Both writers must follow the same null rule, so the checks run once on the direct text and
  // once on the printed value form.
  for (bool value_form : {false, true}) {
    std::string text = value_form ? value_to_text(loop_state_to_value(s)) : loop_state_to_json(s);
    auto back = loop_state_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(std::isnan(back->cost));
    EXPECT_TRUE(std::isnan(back->best));
    EXPECT_TRUE(std::isnan(back->attempts[0].score));
    EXPECT_TRUE(std::isnan(back->attempts[0].x[0].second));
    // This list holds optional numbers, so its null reads as an empty element and not as NaN. It
    // is the one place here where a NaN changes into a missing value.
    EXPECT_FALSE(back->attempts[0].is_v[0][0].has_value());
    EXPECT_TRUE(std::isnan(back->families[0].score));
    EXPECT_TRUE(std::isnan(back->found[0].daily[0].ret));
    EXPECT_TRUE(std::isnan(back->plan.oos));
    EXPECT_TRUE(std::isnan(back->plan.prop->rate));
    EXPECT_TRUE(std::isnan(back->plan.prop->program.accounts[0]));
    // An attempt that was not touched must still compare equal, which shows that the nulls
    // elsewhere do not disturb their neighbours.
    EXPECT_EQ(back->attempts[1], s.attempts[1]);
  }
}

// Damaged stored text never crashes a reader; whatever still reads writes back readable.
TEST(LoopState, MutatedTextIsRefusedOrReadable) {
  std::string text = loop_state_to_json(generated_state(5));
  // The start value is fixed, so each run makes the same edits and a failure can be repeated.
  uint64_t x = 88172645463325252ull;
  auto next = [&]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // The edits draw on characters that matter to a JSON parser: brackets, quotes, digits, the
  // letters of the literals, a backslash and `u`. A control byte and 0xff, which is not valid
  // UTF-8, are included as well. The `- 1` after sizeof in the loop leaves out the closing NUL.
  const char bytes[] = "{}[]\",:0123456789.-eEnull truefalse\\u\x01\xff";
  for (int k = 0; k < 3000; ++k) {
    std::string t = text;
    // One to four edits per round keep most of the text intact, so damage can lie deep inside and
    // is not always met at the first character.
    int edits = 1 + int(next() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t p = next() % t.size();
      switch (next() % 3) {
        case 0: t[p] = bytes[next() % (sizeof bytes - 1)]; break;
        // Removes one to eight bytes; erase stops at the end of the string when fewer are left.
        case 1: t.erase(p, 1 + next() % 8); break;
        default: t.insert(p, 1, bytes[next() % (sizeof bytes - 1)]);
      }
      // The next edit takes a position modulo the size, which would divide by zero on an empty
      // string. A lone brace keeps the text non-empty.
      if (t.empty()) t = "{";
    }
    // Some edits leave valid text, for example a changed digit, so success is allowed. The two
    // records are not compared, because an edit may turn a float into null, which reads as NaN and
    // never equals itself.
    auto r = loop_state_from_json(t);
    if (r.ok()) {
      auto again = loop_state_from_json(loop_state_to_json(*r));
      ASSERT_TRUE(again.ok()) << again.error();
    }
  }
}

TEST(ElementSteps, WalkAnArray) {
  // The list has one element for each shape of an amount: a number, a null and a list. The spaces
  // around it check that blanks before and after are accepted.
  TextReader r(R"( [5, null, [1,2]] )");
  ASSERT_EQ(r.peek(), '[');
  ASSERT_TRUE(r.begin_seq().ok());
  // Tells the element step not to expect a comma yet. The caller has to set it to true for each
  // array and pass the same variable to all steps of that walk.
  bool first = true;
  // The answer has three layers: the Result for errors, an outer optional that says whether there
  // was an element, and an inner one for the amount. A null element therefore has the outer layer
  // set and the inner one empty, which must not be taken for the end of the array.
  auto a = amount_opt_element(r, first);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ(**a, std::optional<Amount>(Amount{5.0}));
  auto b = amount_opt_element(r, first);
  ASSERT_TRUE(b->has_value());
  EXPECT_FALSE(b->value().has_value());
  auto c = amount_opt_element(r, first);
  EXPECT_EQ(**c, std::optional<Amount>(Amount{std::vector<double>{1, 2}}));
  // At the closing bracket the outer layer is empty and the bracket stays unread. That is why
  // end_seq must follow before finish can confirm that nothing but blanks is left.
  auto end = amount_opt_element(r, first);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(r.end_seq().ok());
  EXPECT_TRUE(r.finish().ok());

  TextReader bad(R"([["a",1] ["b",2]])");
  bad.peek();
  ASSERT_TRUE(bad.begin_seq().ok());
  bool f2 = true;
  // The first element is `["a",1]`, which is itself a pair. Read as a list of pairs, its first
  // item is the string "a" where a pair is due, so the step fails before the missing comma is
  // reached.
  EXPECT_TRUE(f64_list_element(bad, f2).ok() == false);  // element must be a list of pairs
  TextReader missing_comma(R"([{} {}])");
  missing_comma.peek();
  ASSERT_TRUE(missing_comma.begin_seq().ok());
  bool f3 = true;
  // The first `{}` is a valid default target. The missing comma comes to light in the next step,
  // which looks for a comma or the closing bracket and reports column 5, where the second brace
  // stands.
  EXPECT_TRUE(target_element(missing_comma, f3).ok());
  auto e = target_element(missing_comma, f3);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "expected `,` or `]` at line 1 column 5");
}

TEST(CheckedAccess, PositionsOutsideTheirLists) {
  State s = generated_state(3);
  // The state has five attempts, so 4 is the last valid position and 5 the first invalid one. The
  // largest 64-bit value checks that the comparison does not overflow or turn negative. A bad
  // position gives a null pointer, which callers must test for.
  EXPECT_EQ(attempt_at(s, 4), &s.attempts[4]);
  EXPECT_EQ(attempt_at(s, 5), nullptr);
  EXPECT_EQ(attempt_at(s, UINT64_MAX), nullptr);
  EXPECT_EQ(family_at(s, 2), nullptr);
  EXPECT_EQ(market_at(s.plan, 1), &s.plan.markets[1]);
  EXPECT_EQ(market_at(s.plan, 2), nullptr);
  PropGoal g = *s.plan.prop;
  // The goal's account is a position in the program's list of accounts: 1 selects the second,
  // 100000. Fees are looked up separately, so a size can exist without a fee.
  EXPECT_EQ(goal_account_size(g), 100000.0);
  EXPECT_EQ(goal_account_fee(g), std::nullopt);  // no fees listed
  // Two accounts are listed, so position 2 is one past the end and gives no size.
  g.account = 2;
  EXPECT_EQ(goal_account_size(g), std::nullopt);
}

TEST(CsvOpts, Reads) {
  auto o = csv_opts_from_json(
      R"({"symbol":"es","source":"cme","tz":"UTC","at_close":true,"dry":false,"name":"x","contract":["futures",0.25,50,1]})");
  ASSERT_TRUE(o.ok()) << o.error();
  // The contract's array order is market, tick, point value, quantity step. The extra `name` in
  // the input is skipped.
  EXPECT_EQ(o->contract, (Contract{"futures", 0.25, 50, 1}));
  EXPECT_TRUE(o->at_close);
  // The outer record is an array this time and the contract an object, the reverse of the first
  // case, so each accepts either shape on its own.
  auto perps = csv_opts_from_json(
      R"(["a","b","UTC",false,true,{"market":"perps","tick":1,"point_value":1,"qty_step":1}])");
  ASSERT_TRUE(perps.ok());
  EXPECT_EQ(perps->contract.market, "perps");
}

}  // namespace
}  // namespace qb
