#include "data/load.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "data/dataset.h"
#include "data/kzb.h"
#include "common/stack_thread.h"

namespace qb {

namespace {

// 00:00 UTC of the day after t's day, saturated at the top of the range.
int64_t next_midnight(int64_t t) {
  int64_t r;
  if (__builtin_mul_overflow(floor_div(t, MICROS_PER_DAY) + 1, MICROS_PER_DAY, &r))
    return std::numeric_limits<int64_t>::max();
  return r;
}

int64_t midnight(int64_t t) { return floor_div(t, MICROS_PER_DAY) * MICROS_PER_DAY; }

std::string with_tf(std::string_view dataset, std::string_view tf) {
  std::string s(dataset);
  if (!tf.empty()) {
    s += '@';
    s += tf;
  }
  return s;
}

bool strictly_increasing(const std::vector<int64_t>& t) {
  for (size_t i = 1; i < t.size(); ++i)
    if (t[i] <= t[i - 1]) return false;
  return true;
}

// True when resampling to step would leave every bar as it is.
bool already_on_step(const Bars& b, int64_t step) {
  for (size_t i = 0; i < b.size(); ++i)
    if (b.t[i] % step != 0) return false;
  return strictly_increasing(b.t);
}

}  // namespace

BaseBars base_bar_map(Bars base, std::span<const int64_t> chart_times) {
  if (base.size() > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("Basis-Bars: zu viele Bars");
  BaseBars out;
  out.first.resize(chart_times.size() + 1);
  for (size_t i = 0; i < chart_times.size(); ++i)
    out.first[i] = static_cast<uint32_t>(std::lower_bound(base.t.begin(), base.t.end(), chart_times[i]) - base.t.begin());
  out.first.back() = static_cast<uint32_t>(base.size());
  out.open = std::move(base.o);
  out.high = std::move(base.h);
  out.low = std::move(base.l);
  return out;
}

Result<LoadedBars> load_bars(const std::filesystem::path& data_dir, std::string_view dataset, std::string_view tf,
                             std::string_view from, std::string_view to, std::string_view roll, bool magnifier) {
  int64_t lo = TIME_MIN, hi = TIME_MAX;
  if (!from.empty()) {
    QB_TRY(f, parse_date(from));
    lo = f;
  }
  if (!to.empty()) {
    QB_TRY(t, parse_date(to));
    hi = t;
  }
  if (lo >= hi) return err("Zeitraum: „von“ muss vor „bis“ liegen");

  QB_TRY(folder, resolve_dataset(data_dir, dataset));
  QB_TRY(files, list_year_files(folder));

  if (!files.empty() && (!from.empty() || !to.empty())) {
    QB_TRY(head, bar_file_summary(files.front().path));
    BarFileSummary tail = head;
    if (files.size() > 1) {
      QB_TRY(t, bar_file_summary(files.back().path));
      tail = t;
    }
    const bool before = !from.empty() && lo < midnight(head.first_time);
    const bool after = !to.empty() && hi > next_midnight(tail.last_time);
    if (before || after)
      return err("Zeitraum außerhalb der Daten (vorhanden: " + format_bar_date(head.first_time) + " bis " +
                 format_bar_date(tail.last_time) + ")");
  }

  std::vector<const YearFile*> chosen;
  for (const auto& f : files)
    if (lo < year_start_micros(f.year + 1) && year_start_micros(f.year) < hi) chosen.push_back(&f);

  struct Part {
    std::optional<Result<Bars>> res;
    bool crashed = false;
  };
  std::vector<Part> parts(chosen.size());
  {
    std::vector<std::jthread> readers;
    readers.reserve(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) {
      readers.push_back(start_thread<std::jthread>("Lese-Thread der Bars", [&, k] {
        try {
          // A year file covers its own year only: bars it holds of other years (a copied or
          // renamed file) would break the time order of the joined series.
          const int64_t y = chosen[k]->year;
          auto r = read_bar_file(chosen[k]->path, std::max(lo, year_start_micros(y)),
                                 std::min(hi, year_start_micros(y + 1)));
          if (r.ok() && !strictly_increasing(r->t)) r = err(chosen[k]->path.string() + ": Zeiten nicht aufsteigend");
          parts[k].res.emplace(std::move(r));
        } catch (...) {
          parts[k].crashed = true;
        }
      }));
    }
  }  // every reader has ended here

  size_t total = 0;
  for (auto& p : parts) {
    if (p.crashed || !p.res) throw std::runtime_error("Lese-Thread abgestürzt");
    if (!p.res->ok()) return std::move(*p.res).take_error();
    total += p.res->value().size();
  }
  Bars stored;
  if (parts.size() == 1) {
    stored = std::move(parts[0].res->value());
  } else {
    // Sized once, then each part copied in and released on a scoped thread of its own.
    stored = bars_with_capacity(total);
    advise_huge_pages(stored);
    stored.t.resize(total); stored.o.resize(total); stored.h.resize(total);
    stored.l.resize(total); stored.c.resize(total); stored.v.resize(total);
    std::vector<size_t> at(parts.size());
    for (size_t k = 1; k < parts.size(); ++k) at[k] = at[k - 1] + parts[k - 1].res->value().size();
    std::vector<std::jthread> copiers;
    copiers.reserve(parts.size());
    for (size_t k = 0; k < parts.size(); ++k) {
      copiers.push_back(start_thread<std::jthread>("Kopier-Thread der Bars", [&, k] {
        Bars& src = parts[k].res->value();
        auto put = [&](auto& dst, const auto& col) {
          if (!col.empty()) std::memcpy(dst.data() + at[k], col.data(), col.size() * sizeof(col[0]));
        };
        put(stored.t, src.t); put(stored.o, src.o); put(stored.h, src.h);
        put(stored.l, src.l); put(stored.c, src.c); put(stored.v, src.v);
        src = Bars{};
      }));
    }
  }

  LoadedBars out;
  if (!tf.empty()) {
    QB_TRY(step, parse_timeframe(tf));
    if (magnifier) {
      out.bars = already_on_step(stored, step) ? stored : resample_bars(stored, step);
      out.base = base_bar_map(std::move(stored), out.bars.t);
    } else {
      out.bars = already_on_step(stored, step) ? std::move(stored) : resample_bars(stored, step);
    }
  } else {
    out.bars = std::move(stored);
  }
  if (out.bars.empty()) return err(with_tf(dataset, tf) + ": keine Bars im Zeitraum");

  bool ny;
  if (roll == "ny") ny = true;
  else if (roll == "utc") ny = false;
  else return err("Tageswechsel `" + std::string(roll) + "`: utc oder ny");
  out.day = assign_trading_days(out.bars.t, ny);
  return out;
}

}  // namespace qb
