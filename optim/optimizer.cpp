#include "optim/optimizer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/quantile.h"
#include "engine/indicator.h"
#include "optim/measures.h"
#include "optim/cma.h"
#include "optim/nsga.h"
#include "optim/sobol.h"
#include "optim/tpe.h"
#include "records/json.h"

namespace qb {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

size_t CandidateHash::operator()(const Candidate& c) const {
  uint64_t h = FNV1A_OFFSET;
  for (double v : c) fnv1a_write_u64(h, std::bit_cast<uint64_t>(v));
  return size_t(h);
}

bool CandidateBitsEqual::operator()(const Candidate& a, const Candidate& b) const {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

uint64_t step_count(const ParamReq& p) {
  const uint64_t k = saturating_index(std::floor((p.hi - p.lo) / p.step + GRID_EPS));
  return k == UINT64_MAX ? k : k + 1;
}

bool grid_size(const std::vector<ParamReq>& space, uint64_t& total) {
  total = 1;
  for (const ParamReq& p : space) {
    if (!(p.step > 0)) return false;
    if (__builtin_mul_overflow(total, step_count(p), &total)) return false;
  }
  return true;
}

Result<std::vector<ParamReq>> validate_search_space(std::vector<ParamReq> space) {
  if (space.size() > MAX_SEARCH_PARAMS) return err("höchstens " + std::to_string(MAX_SEARCH_PARAMS) + " Parameter");
  std::unordered_map<std::string_view, size_t> uses;
  for (const ParamReq& p : space) uses[p.name]++;
  for (const ParamReq& p : space) {
    if (!std::isfinite(p.lo) || !std::isfinite(p.hi) || !(p.lo <= p.hi))
      return err(p.name + ": Bereich " + fmt_num(p.lo) + "…" + fmt_num(p.hi) + " ungültig");
    if (!std::isfinite(p.step) || p.step < 0) return err(p.name + ": Schritt " + fmt_num(p.step) + " ungültig");
    if (uses[p.name] > 1) return err(p.name + ": doppelt im Suchraum");
  }
  return space;
}

Result<SearchSpace> search_space(std::vector<ParamReq> params, std::span<const NamedValue> inputs) {
  QB_TRY(checked, validate_search_space(std::move(params)));
  SearchSpace s;
  for (const NamedValue& v : inputs) {
    bool searched = false;
    for (const ParamReq& p : checked) searched |= p.name == v.first;
    if (!searched) s.fixed.push_back(v);
  }
  s.params = std::move(checked);
  return s;
}

Result<OptMethod> parse_opt_method(std::string_view name) {
  static constexpr std::pair<const char*, OptMethod> NAMES[] = {{"grid", OptMethod::grid},
                                                                {"sobol", OptMethod::sobol},
                                                                {"tpe", OptMethod::tpe},
                                                                {"cma", OptMethod::cma},
                                                                {"nsga", OptMethod::nsga}};
  for (const auto& [n, m] : NAMES)
    if (ascii_iequal(name, n)) return m;
  return err("unbekannte Methode " + quote_text(name) + " (grid, sobol, tpe, cma, nsga)");
}

const char* opt_method_name(OptMethod m) {
  switch (m) {
    case OptMethod::grid: return "grid";
    case OptMethod::sobol: return "sobol";
    case OptMethod::tpe: return "tpe";
    case OptMethod::cma: return "cma";
    case OptMethod::nsga: return "nsga";
  }
  return "?";
}

Candidate snap_to_grid(const std::vector<ParamReq>& space, const double* u, size_t n) {
  const size_t m = std::min(space.size(), n);
  Candidate out(m);
  for (size_t i = 0; i < m; ++i) {
    const ParamReq& p = space[i];
    double x = u[i];
    if (x < 0) x = 0;
    if (x > 1) x = 1;
    if (p.step > 0) {
      const uint64_t c = step_count(p);
      uint64_t k = saturating_index(std::trunc(x * static_cast<double>(c)));
      if (c > 0 && k > c - 1) k = c - 1;
      out[i] = std::fmin(p.lo + p.step * static_cast<double>(k), p.hi);
    } else {
      out[i] = std::fmin(p.lo + (p.hi - p.lo) * x, p.hi);
    }
  }
  return out;
}

double value_to_unit(const ParamReq& p, double v) {
  if (p.step > 0) return (std::round((v - p.lo) / p.step) + 0.5) / static_cast<double>(step_count(p));
  return p.lo < p.hi ? (v - p.lo) / (p.hi - p.lo) : 0.5;
}

Result<std::unique_ptr<Optimizer>> new_optimizer(OptMethod method, const std::vector<ParamReq>& space, uint64_t seed,
                                                 size_t goals) {
  if (goals != 1 && method != OptMethod::nsga)
    return err(std::string(opt_method_name(method)) + " optimiert genau ein Ziel");
  // A method must never see a reversed or non-finite range, whoever the caller is.
  QB_TRY(checked, validate_search_space(space));
  (void)checked;
  switch (method) {
    case OptMethod::grid: {
      uint64_t total;
      if (!grid_size(space, total)) return err("Grid braucht für jeden Parameter einen Schritt > 0");
      return std::unique_ptr<Optimizer>(std::make_unique<GridSearch>(space, total));
    }
    case OptMethod::sobol: {
      QB_TRY(s, sobol_new(space, seed));
      return std::unique_ptr<Optimizer>(std::move(s));
    }
    case OptMethod::tpe:
      if (space.empty()) return err("TPE braucht mindestens einen Parameter");
      return std::unique_ptr<Optimizer>(std::make_unique<TpeSearch>(space, seed));
    case OptMethod::cma:
      if (space.empty()) return err("CMA-ES braucht mindestens einen Parameter");
      return std::unique_ptr<Optimizer>(std::make_unique<CmaEs>(space, seed));
    case OptMethod::nsga:
      if (space.empty()) return err("NSGA-II braucht mindestens einen Parameter");
      return std::unique_ptr<Optimizer>(std::make_unique<Nsga2>(space, seed));
  }
  return err("unbekannte Methode");
}

}  // namespace qb
