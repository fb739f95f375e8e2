#include "data/load.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "data/dataset.h"
#include "data/kzb.h"
#include "common/parallel.h"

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

// Runs f(j, w) for the jobs j < n on `workers` threads (w the thread's number); false when a
// job threw.
template <class F>
bool on_threads(size_t n, size_t workers, F&& f) {
  std::vector<char> crashed(n, 0);
  ParallelJobs pool;
  pool.what = "Lese-Thread der Bars";
  pool.workers = workers;
  run_parallel(n, pool, [&](size_t j, size_t w) {
    try {
      f(j, w);
    } catch (...) {
      crashed[j] = 1;
    }
  });
  return std::find(crashed.begin(), crashed.end(), 1) == crashed.end();
}

// Runs f(k) for k < n on a thread each; false when one of them threw.
template <class F>
bool on_threads(size_t n, F&& f) {
  return on_threads(n, n, [&](size_t k, size_t) { f(k); });
}

// A year file covers its own year only: bars it holds of other years (a copied or renamed file)
// would break the time order of the joined series.
int64_t year_from(const YearFile& f, int64_t lo) { return std::max(lo, year_start_micros(f.year)); }
int64_t year_to(const YearFile& f, int64_t hi) { return std::min(hi, year_start_micros(f.year + 1)); }

// Each file decoded on a thread of its own into a column set of its own, then copied into the
// joined columns: for files whose index claims more bars than they can plausibly hold.
Result<Bars> read_year_files_apart(const std::vector<const YearFile*>& chosen, int64_t lo, int64_t hi) {
  std::vector<std::optional<Result<Bars>>> parts(chosen.size());
  if (!on_threads(chosen.size(), [&](size_t k) {
        auto r = read_bar_file(chosen[k]->path, year_from(*chosen[k], lo), year_to(*chosen[k], hi));
        if (r.ok() && !strictly_increasing(r->t)) r = err(chosen[k]->path.string() + ": Zeiten nicht aufsteigend");
        parts[k].emplace(std::move(r));
      }))
    throw std::runtime_error("Lese-Thread abgestürzt");
  Bars stored;
  for (auto& p : parts) {
    if (!p) throw std::runtime_error("Lese-Thread abgestürzt");
    if (!p->ok()) return std::move(*p).take_error();
  }
  if (parts.size() == 1) return std::move(parts[0]->value());
  size_t total = 0;
  for (auto& p : parts) total += p->value().size();
  stored = bars_with_capacity(total);
  for (auto& p : parts) {
    append_bars(stored, p->value());
    p->value() = Bars{};
  }
  return stored;
}

// An id column of n entries whose room the kernel may back with huge pages (the resize is the
// first touch of its pages).
void size_on_huge_pages(std::vector<DayId>& ids, size_t n) {
  ids.reserve(n);
  advise_huge_pages(ids.data(), ids.capacity() * sizeof(DayId));
  ids.resize(n);
}

// The chosen year files decoded on one thread per file straight into the joined columns. With
// days_ny, the decoding threads also give each bar its trading-day id (roll New York or UTC) in
// day; day stays empty where they could not (the caller then assigns the ids itself).
Result<Bars> read_year_files(const std::vector<const YearFile*>& chosen, int64_t lo, int64_t hi,
                             std::optional<bool> days_ny, std::vector<DayId>& day) {
  std::vector<std::optional<Result<BarFilePart>>> opened(chosen.size());
  if (!on_threads(chosen.size(), [&](size_t k) {
        opened[k].emplace(open_bar_file(chosen[k]->path, year_from(*chosen[k], lo), year_to(*chosen[k], hi)));
      }))
    throw std::runtime_error("Lese-Thread abgestürzt");
  std::vector<size_t> at(chosen.size() + 1, 0);
  bool plausible = true;
  for (size_t k = 0; k < opened.size(); ++k) {
    if (!opened[k]) throw std::runtime_error("Lese-Thread abgestürzt");
    // the failures in file order, as the files one by one give them
    if (!opened[k]->ok()) return read_year_files_apart(chosen, lo, hi);
    const BarFilePart& p = opened[k]->value();
    // The columns are sized before any block is decoded: an index claiming far more bars than
    // the file's bytes would hold is not believed that early.
    plausible &= p.room <= 4 * p.file_size + KZB_BLOCK_BARS;
    at[k + 1] = at[k] + static_cast<size_t>(p.room);
  }
  if (!plausible) return read_year_files_apart(chosen, lo, hi);
  day.clear();

  const size_t room = at.back();
  Bars stored = bars_with_capacity(room);
  advise_huge_pages(stored);
  // Sized once, one column per thread (the fill is the columns' first touch of their pages).
  if (!on_threads(days_ny ? 7 : 6, [&](size_t k) {
        switch (k) {
          case 0: stored.t.resize(room); break;
          case 1: stored.o.resize(room); break;
          case 2: stored.h.resize(room); break;
          case 3: stored.l.resize(room); break;
          case 4: stored.c.resize(room); break;
          case 5: stored.v.resize(room); break;
          default: size_on_huge_pages(day, room); break;
        }
      }))
    throw std::runtime_error("Lese-Thread abgestürzt");

  // The blocks of all files are decoded side by side, each straight into its place: a year is
  // about nine blocks, so a few years keep every core busy where one thread per file would not.
  std::vector<std::pair<size_t, size_t>> tasks;  // (file, block)
  std::vector<std::vector<Status>> outcome(chosen.size());
  std::vector<std::vector<char>> rising(chosen.size());  // a block's times strictly increasing
  for (size_t k = 0; k < chosen.size(); ++k) {
    const size_t nb = opened[k]->value().blocks.size();
    outcome[k].assign(nb, ok_status());
    rising[k].assign(nb, 0);
    for (size_t i = 0; i < nb; ++i) tasks.emplace_back(k, i);
  }
  auto columns = [&](size_t k) {
    const size_t a = at[k];
    return BarColumns{stored.t.data() + a, stored.o.data() + a, stored.h.data() + a,
                      stored.l.data() + a, stored.c.data() + a, stored.v.data() + a};
  };
  std::atomic<bool> days_failed{false};
  const size_t readers = std::min<size_t>(tasks.size(), cpu_count());
  std::vector<std::unique_ptr<BarBlockDecoder>> decoders(std::max<size_t>(readers, 1));  // one per reader
  if (!on_threads(tasks.size(), readers, [&](size_t j, size_t w) {
        auto& decoder = decoders[w];
        if (!decoder) decoder = std::make_unique<BarBlockDecoder>();
        const auto [k, i] = tasks[j];
        const BarFilePart& part = opened[k]->value();
        outcome[k][i] = decoder->decode(part, i, columns(k));
        if (!outcome[k][i].ok()) return;
        const size_t a = at[k] + part.blocks[i].first_bar, n = part.index[part.blocks[i].entry].bar_count;
        // The times are checked here, while they are cached; the period's edges are seen below.
        const int64_t* t = stored.t.data() + a;
        bool up = true;
        for (size_t m = 1; m < n; ++m) up &= t[m] > t[m - 1];
        rising[k][i] = up;
        if (days_ny) {
          try {
            assign_trading_days(std::span(stored.t).subspan(a, n), *days_ny, std::span(day).subspan(a, n));
          } catch (...) {
            days_failed = true;  // the caller's own assignment reports it
          }
        }
      }))
    throw std::runtime_error("Lese-Thread abgestürzt");
  for (auto& o : opened) o->value().span.reset();

  // Within each file's period [first, last) every time must exceed the one before it: a block
  // wholly inside needs only its flag, the period's edge blocks and the block joins are looked at.
  std::vector<Result<std::pair<size_t, size_t>>> got;
  got.reserve(chosen.size());
  for (size_t k = 0; k < chosen.size(); ++k) {
    const BarFilePart& part = opened[k]->value();
    const BarColumns cols = columns(k);
    auto r = bar_file_range(part, outcome[k], cols);
    if (r.ok()) {
      const auto [first, last] = *r;
      const int64_t* t = cols.t;
      bool up = true;
      for (size_t i = 0; i < part.blocks.size() && up; ++i) {
        const size_t s = part.blocks[i].first_bar, e = s + part.index[part.blocks[i].entry].bar_count;
        if (s > first && s < last) up = t[s] > t[s - 1];
        if (rising[k][i] && s >= first && e <= last) continue;
        for (size_t m = std::max(s, first) + 1; m < std::min(e, last) && up; ++m) up = t[m] > t[m - 1];
      }
      if (!up) r = err(chosen[k]->path.string() + ": Zeiten nicht aufsteigend");
    }
    got.push_back(std::move(r));
  }

  // The bars outside the period (a period's first and last block) are closed up, in order.
  size_t n = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    if (!got[k].ok()) return std::move(got[k]).take_error();
    const auto [first, last] = got[k].value();
    const size_t from = at[k] + first, count = last - first;
    if (from != n && count > 0) {
      auto close_up = [&](auto& col) { std::memmove(col.data() + n, col.data() + from, count * sizeof(col[0])); };
      close_up(stored.t); close_up(stored.o); close_up(stored.h);
      close_up(stored.l); close_up(stored.c); close_up(stored.v);
      if (days_ny) close_up(day);
    }
    n += count;
  }
  if (n != room) {
    stored.t.resize(n); stored.o.resize(n); stored.h.resize(n);
    stored.l.resize(n); stored.c.resize(n); stored.v.resize(n);
    if (days_ny) day.resize(n);
  }
  if (days_failed) day.clear();
  return stored;
}

// The trading-day ids of the chart bars, in parts of at least a block's bars on all cores (the
// ids are a function of each time alone, so the parts need nothing from each other).
std::vector<DayId> trading_days(const std::vector<int64_t>& t, bool ny) {
  std::vector<DayId> ids;
  size_on_huge_pages(ids, t.size());
  const size_t parts = std::clamp<size_t>(t.size() / KZB_BLOCK_BARS, 1, cpu_count());
  const size_t per = (t.size() + parts - 1) / parts;
  ParallelJobs pool;
  pool.what = "Lese-Thread der Bars";
  pool.workers = parts;
  // A fault (a zone database without New York) is rethrown as it was thrown.
  run_parallel(parts, pool, [&](size_t k, size_t) {
    const size_t a = std::min(t.size(), k * per), n = std::min(t.size() - a, per);
    assign_trading_days(std::span(t).subspan(a, n), ny, std::span(ids).subspan(a, n));
  });
  return ids;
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

  // Chart bars that are the stored bars get their day ids while they are decoded.
  std::optional<bool> days_ny;
  if (tf.empty() && (roll == "utc" || roll == "ny")) days_ny = roll == "ny";
  std::vector<DayId> stored_days;
  QB_TRY(stored, read_year_files(chosen, lo, hi, days_ny, stored_days));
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
  if (days_ny && stored_days.size() == out.bars.size()) out.day = std::move(stored_days);
  else out.day = trading_days(out.bars.t, ny);
  return out;
}

}  // namespace qb
