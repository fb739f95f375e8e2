#include "optim/goals.h"

#include <cmath>

#include "common/quantile.h"
#include "data/csv.h"

namespace qb {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace

Result<ObjectiveTerm> parse_objective_term(std::string_view piece) {
  const std::string_view term = trim_white(piece);
  double weight = 1;
  std::string_view crit = term;
  if (const size_t star = term.find('*'); star != std::string_view::npos) {
    const auto w = parse_csv_number(trim_white(term.substr(0, star)));
    if (!w) return err("Ziel " + std::string(term) + ": Gewicht erwartet");
    // A NaN or infinite weight would rank every candidate alike and look like success.
    if (!std::isfinite(*w)) return err("Ziel " + std::string(term) + ": Gewicht muss endlich sein");
    weight = *w;
    crit = trim_white(term.substr(star + 1));
  }
  if (!crit.empty() && crit.front() == '-') {
    crit = trim_white(crit.substr(1));
    weight = -weight;
  }
  const uint8_t idx = metric_index(crit);
  if (idx == 255) return err("unbekanntes Kriterium " + std::string(crit));
  return ObjectiveTerm{idx, weight};
}

Result<Goal> parse_objective(std::string_view text) {
  Goal g;
  for (std::string_view piece : split(text, '+')) {
    QB_TRY(t, parse_objective_term(piece));
    g.push_back(t);
  }
  return g;
}

Result<Constraint> parse_constraint(std::string_view text) {
  bool at_most = true;
  size_t op = text.find("<=");
  if (op == std::string_view::npos) {
    at_most = false;
    op = text.find(">=");
  }
  if (op == std::string_view::npos)
    return err("Nebenbedingung " + std::string(text) + ": Kriterium<=Wert oder Kriterium>=Wert");
  const std::string_view crit = trim_white(text.substr(0, op));
  const uint8_t idx = metric_index(crit);
  if (idx == 255) return err("unbekanntes Kriterium " + std::string(crit));
  const auto v = parse_csv_number(trim_white(text.substr(op + 2)));
  if (!v) return err("Nebenbedingung " + std::string(text) + ": Zahl erwartet");
  if (!std::isfinite(*v)) return err("Nebenbedingung " + std::string(text) + ": Grenze muss endlich sein");
  return Constraint{idx, at_most, *v};
}

Result<Validation> parse_validation(std::string_view text) {
  const std::string t(text);
  const auto pieces = split(text, ':');
  const auto form = [&] { return err("Validierung " + t + ": single, isoos:0.3 oder wf:5:0.25[:anchored]"); };
  const auto number = [&](std::string_view s) -> Result<double> {
    const auto v = parse_csv_number(s);
    if (!v) return err("Validierung " + t + ": Zahl erwartet");
    return *v;
  };
  Validation v;
  if (pieces.size() == 1 && pieces[0] == "single") return v;
  if (pieces.size() == 2 && pieces[0] == "isoos") {
    QB_TRY(x, number(pieces[1]));
    v.kind = Validation::IsOos;
    v.oos = x;
  } else if ((pieces.size() == 3 || (pieces.size() == 4 && pieces[3] == "anchored")) && pieces[0] == "wf") {
    QB_TRY(k, number(pieces[1]));
    QB_TRY(x, number(pieces[2]));
    v.kind = Validation::WalkForward;
    v.window_count = saturating_index(std::trunc(k));
    v.oos = x;
    v.anchored = pieces.size() == 4;
  } else {
    return form();
  }
  if (!(v.oos > 0 && v.oos < 1)) return err("Validierung " + t + ": OOS-Anteil zwischen 0 und 1");
  return v;
}

double goal_value(const Goal& g, const MetricValues& m) {
  double s = 0;
  for (const ObjectiveTerm& t : g) s += t.weight * m[t.criterion];
  return s;
}

bool constraint_holds(const Constraint& c, const MetricValues& m) {
  const double x = m[c.criterion];
  return c.at_most ? x <= c.limit : x >= c.limit;
}

}  // namespace qb
