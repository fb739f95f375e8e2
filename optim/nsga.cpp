#include "optim/nsga.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/quantile.h"

namespace qb {

namespace {

bool has_nan(const ObjectiveVector& f) {
  for (double v : f)
    if (std::isnan(v)) return true;
  return false;
}

double power(double x, double p) { return std::exp(p * std::log(x)); }

double clip01(double x) { return std::min(std::max(x, 0.0), 1.0); }

}  // namespace

bool nsga_dominates(const ObjectiveVector& a, const ObjectiveVector& b) {
  const bool na = has_nan(a), nb = has_nan(b);
  if (!na && nb) return true;
  if (na && nb) return false;
  const size_t m = std::min(a.size(), b.size());
  bool strictly = false;
  for (size_t i = 0; i < m; ++i) {
    if (!(a[i] <= b[i])) return false;
    if (a[i] < b[i]) strictly = true;
  }
  return strictly;
}

std::vector<std::vector<size_t>> nsga_fronts(const std::vector<NsgaMember>& m) {
  const size_t n = m.size();
  std::vector<uint8_t> nan(n);
  for (size_t i = 0; i < n; ++i) nan[i] = has_nan(m[i].f);
  std::vector<std::vector<size_t>> dominated(n);
  std::vector<size_t> count(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const ObjectiveVector& a = m[i].f;
    for (size_t j = i + 1; j < n; ++j) {
      // One pass decides both directions; vectors with a NaN are dominated by those without.
      int dir = 0;  // 1: i dominates j, -1: j dominates i
      if (nan[i] || nan[j]) {
        dir = nan[i] == nan[j] ? 0 : nan[j] ? 1 : -1;
      } else {
        const ObjectiveVector& b = m[j].f;
        const size_t k = std::min(a.size(), b.size());
        bool a_better = false, b_better = false;
        for (size_t o = 0; o < k; ++o) {
          if (a[o] < b[o])
            a_better = true;
          else if (b[o] < a[o])
            b_better = true;
        }
        dir = a_better && !b_better ? 1 : b_better && !a_better ? -1 : 0;
      }
      if (dir > 0) {
        dominated[i].push_back(j);
        count[j]++;
      } else if (dir < 0) {
        dominated[j].push_back(i);
        count[i]++;
      }
    }
  }
  std::vector<std::vector<size_t>> fronts;
  std::vector<size_t> cur;
  for (size_t i = 0; i < n; ++i)
    if (count[i] == 0) cur.push_back(i);
  while (!cur.empty()) {
    std::vector<size_t> next;
    for (size_t i : cur)
      for (size_t j : dominated[i])
        if (--count[j] == 0) next.push_back(j);
    std::sort(next.begin(), next.end());
    fronts.push_back(std::move(cur));
    cur = std::move(next);
  }
  return fronts;
}

size_t Nsga2::tournament() {
  const size_t i = size_t(rng_.next_below(pop_.size()));
  const size_t j = size_t(rng_.next_below(pop_.size()));
  const NsgaMember &a = pop_[i], &b = pop_[j];
  if (a.rank > b.rank) return j;
  if (a.rank == b.rank && !(a.crowding >= b.crowding)) return j;
  return i;
}

void Nsga2::crossover(UnitVector& c1, UnitVector& c2) {
  for (size_t i = 0; i < c1.size(); ++i) {
    if (!(rng_.next_f64() <= 0.5)) continue;
    if (std::fabs(c1[i] - c2[i]) < 1e-14) continue;
    const double y1 = std::min(c1[i], c2[i]), y2 = std::max(c1[i], c2[i]);
    const double d = y2 - y1;
    const double beta1 = 1 + 2 * y1 / d, beta2 = 1 + 2 * (1 - y2) / d;
    const double alpha1 = 2 - power(beta1, -21.0), alpha2 = 2 - power(beta2, -21.0);
    const double u = rng_.next_f64();
    auto betaq = [u](double alpha) {
      return u <= 1 / alpha ? power(u * alpha, 1.0 / 21) : power(1 / (2 - u * alpha), 1.0 / 21);
    };
    const double low = clip01(0.5 * (y1 + y2 - betaq(alpha1) * d));
    const double high = clip01(0.5 * (y1 + y2 + betaq(alpha2) * d));
    if (rng_.next_f64() >= 0.5) {
      c1[i] = low;
      c2[i] = high;
    } else {
      c1[i] = high;
      c2[i] = low;
    }
  }
}

void Nsga2::mutate(UnitVector& v) {
  const double pm = 1.0 / double(v.size());
  for (double& x : v) {
    if (!(rng_.next_f64() < pm)) continue;
    const double m = rng_.next_f64();
    double delta;
    if (m >= 0.5)
      delta = 1 - power(2 * (1 - m) + 2 * (m - 0.5) * power(x, 21.0), 1.0 / 21);
    else
      delta = power(2 * m + (1 - 2 * m) * power(1 - x, 21.0), 1.0 / 21) - 1;
    x = clip01(x + delta);
  }
}

std::vector<Candidate> Nsga2::ask(size_t k) {
  std::vector<UnitVector> children;
  while (children.size() < k) {
    if (pop_.empty()) {
      UnitVector u(space_.size());
      for (double& x : u) x = rng_.next_f64();
      children.push_back(std::move(u));
      continue;
    }
    const size_t p1 = tournament();
    const size_t p2 = tournament();
    UnitVector c1 = pop_[p1].u, c2 = pop_[p2].u;
    if (rng_.next_f64() < 0.9) crossover(c1, c2);
    mutate(c1);
    mutate(c2);
    children.push_back(std::move(c1));
    children.push_back(std::move(c2));
  }
  children.resize(k);
  std::vector<Candidate> out;
  out.reserve(k);
  for (const UnitVector& u : children) out.push_back(snap_to_grid(space_, u));
  pending_ = std::move(children);
  return out;
}

void Nsga2::tell(const std::vector<Candidate>&, const std::vector<ObjectiveVector>& objectives) {
  std::vector<NsgaMember> merged = std::move(pop_);
  std::vector<UnitVector> children = std::move(pending_);
  pop_.clear();
  pending_.clear();
  const size_t paired = std::min(children.size(), objectives.size());
  for (size_t i = 0; i < paired; ++i) merged.push_back({std::move(children[i]), objectives[i], 0, 0});

  const auto fronts = nsga_fronts(merged);
  std::vector<size_t> keep;
  for (size_t fi = 0; fi < fronts.size() && keep.size() < NSGA_POP; ++fi) {
    const std::vector<size_t>& front = fronts[fi];
    std::vector<double> dist(front.size(), 0.0);
    if (!has_nan(merged[front[0]].f)) {
      const size_t objs = merged[front[0]].f.size();
      std::vector<size_t> order(front.size());
      for (size_t o = 0; o < objs; ++o) {
        std::iota(order.begin(), order.end(), 0);
        auto val = [&](size_t p) {
          const ObjectiveVector& f = merged[front[p]].f;
          return o < f.size() ? f[o] : NAN;
        };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(val(a), val(b)); });
        const double first = val(order.front()), last = val(order.back());
        dist[order.front()] = INFINITY;
        dist[order.back()] = INFINITY;
        if (front.size() > 2 && first < last)
          for (size_t p = 1; p + 1 < order.size(); ++p)
            dist[order[p]] += (val(order[p + 1]) - val(order[p - 1])) / (last - first);
      }
    }
    for (size_t p = 0; p < front.size(); ++p) {
      merged[front[p]].rank = fi;
      merged[front[p]].crowding = dist[p];
    }
    if (keep.size() + front.size() > NSGA_POP) {
      std::vector<size_t> order(front.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(dist[b], dist[a]); });
      const size_t room = NSGA_POP - keep.size();
      for (size_t p = 0; p < room; ++p) keep.push_back(front[order[p]]);
    } else {
      keep.insert(keep.end(), front.begin(), front.end());
    }
  }
  pop_.reserve(keep.size());
  for (size_t i : keep) pop_.push_back(std::move(merged[i]));
}

}  // namespace qb
