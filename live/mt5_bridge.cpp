#include "live/mt5_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/stack_thread.h"

namespace qb {

namespace {

std::atomic<size_t> g_open_connections{0};

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ASCII_SPACE.find(line[i]) != std::string_view::npos) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && ASCII_SPACE.find(line[j]) == std::string_view::npos) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int64_t> whole_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Mt5LineResult fail(std::string text) { return {true, LiveMsg::text(std::move(text))}; }

}  // namespace

size_t mt5_open_connections() { return g_open_connections.load(); }

Mt5LineResult mt5_handle_line(Mt5LineState& st, std::string_view raw, int64_t now_s) {
  const std::string_view line = trim_ascii(raw);
  const auto f = fields_of(line);
  const std::string_view word = f.empty() ? std::string_view() : f[0];
  if (word == "HELLO") {
    if (f.size() < 2 || f[1] != "1")
      return fail("MetaTrader-Bridge: andere Protokoll-Version, bitte den EA aus dieser App-Version nehmen");
    if (f.size() < 3 || !whole_number(f[2])) return fail("MetaTrader-Bridge: HELLO ohne Offset");
    if (f.size() < 4 || !valid_live_symbol(f[3])) return fail("MetaTrader-Bridge: ungültiges Symbol");
    st.introduced = true;
    st.symbol = std::string(f[3]);
    return {false, LiveMsg::text("MetaTrader verbunden")};
  }
  if (word == "BAR") {
    if (!st.introduced) return fail("MetaTrader-Bridge: BAR vor HELLO");
    std::vector<double> v;
    for (size_t i = 1; i < f.size(); ++i) {
      auto d = read_decimal(f[i]);
      if (!d) return fail("MetaTrader-Bridge: BAR-Zeile kaputt");
      v.push_back(*d);
    }
    if (v.size() != 6) return fail("MetaTrader-Bridge: BAR braucht 6 Felder");
    for (double x : v)
      if (!std::isfinite(x)) return fail("MetaTrader-Bridge: BAR-Werte ungültig");
    const double start = v[0], o = v[1], h = v[2], l = v[3], c = v[4], vol = v[5];
    if (std::floor(start) != start || l > std::min(o, c) || h < std::max(o, c))
      return fail("MetaTrader-Bridge: BAR-Werte ungültig");
    // A start off the minute grid or in the future would sit at the end of the symbol's history
    // and shut out every real candle after it.
    if (std::fabs(start) > 9.0e12 || std::fmod(start, 60.0) != 0.0 || start > static_cast<double>(now_s + MT5_MAX_FUTURE_S))
      return fail("MetaTrader-Bridge: BAR-Beginn keine volle Minute oder in der Zukunft");
    const int64_t t = static_cast<int64_t>(start) * 1'000'000;
    if (t <= st.last_sent) return {false, std::nullopt};
    st.last_sent = t;
    return {false, LiveMsg::bar(LiveBar{t, o, h, l, c, vol})};
  }
  return fail(fmt::format("MetaTrader-Bridge: unbekannte Zeile `{}`", utf8_prefix(line, 40)));
}

Status start_mt5_listener(Sender<BridgeEvent> tx, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto port_error = [&](int e) {
    if (fd >= 0) close(fd);
    return err(fmt::format("Port {} für die MetaTrader-Bridge: {}", *port, os_error_message(e)));
  };
  if (fd < 0) return port_error(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return port_error(errno);
  if (listen(fd, MT5_BACKLOG) != 0) return port_error(errno);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    close(fd);
    return err(os_error_message(e));
  }
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) *port = ntohs(a.sin_port);
  try {
    std::thread([fd, tx = std::move(tx)]() mutable { mt5_accept_loop(fd, std::move(tx)); }).detach();
  } catch (const std::system_error& e) {
    close(fd);
    return err(msg_thread_start("MT5-Empfangs-Thread", e));
  }
  return ok_status();
}

void mt5_accept_loop(int listen_fd, Sender<BridgeEvent> tx) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      else std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Each connection holds a thread; past the cap a connection is closed at once.
    if (g_open_connections.fetch_add(1) >= MT5_MAX_CONNECTIONS) {
      g_open_connections.fetch_sub(1);
      close(fd);
      continue;
    }
    try {
      std::thread([fd, tx]() mutable { mt5_connection_reader(fd, std::move(tx)); }).detach();
    } catch (const std::system_error&) {
      // no thread for this connection: refuse it rather than end the accepting thread
      g_open_connections.fetch_sub(1);
      close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

void mt5_connection_reader(int fd, Sender<BridgeEvent> tx) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{0, 500'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Mt5LineState st;
  std::string line;
  char buf[8192];
  bool hub_gone = false;
  auto send = [&](LiveMsg m) {
    BridgeEvent ev{st.symbol, std::move(m)};
    // While the hub is behind, this connection is not read: the sender waits, not our memory.
    SendResult r;
    while ((r = tx.try_send(ev)) == SendResult::Full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r != SendResult::Sent) hub_gone = true;
  };
  bool done = false;
  while (!done && !hub_gone) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    size_t i = 0;
    while (i < static_cast<size_t>(n) && !done && !hub_gone) {
      const char* nl = static_cast<const char*>(memchr(buf + i, '\n', static_cast<size_t>(n) - i));
      const size_t take = nl ? static_cast<size_t>(nl - (buf + i)) : static_cast<size_t>(n) - i;
      line.append(buf + i, take);
      i += take;
      if (line.size() > MT5_MAX_LINE) {
        send(LiveMsg::text(fmt::format("MetaTrader-Bridge: Zeile länger als {} Bytes", MT5_MAX_LINE)));
        done = true;
        break;
      }
      if (!nl) break;
      ++i;  // the line feed
      if (!is_valid_utf8(line)) {
        done = true;
        break;
      }
      Mt5LineResult r = mt5_handle_line(st, line, unix_now_s());
      line.clear();
      if (r.msg) send(std::move(*r.msg));
      if (r.error) done = true;
    }
  }
  if (st.introduced && !hub_gone) send(LiveMsg::text("MetaTrader getrennt"));
  close(fd);
  g_open_connections.fetch_sub(1);
}

void mt5_hub_loop(Receiver<BridgeEvent> rx, std::shared_ptr<Mt5Hub> hub) {
  for (;;) {
    std::optional<BridgeEvent> ev = rx.recv();
    if (!ev) return;
    std::lock_guard l(hub->mu);
    auto fan_out = [&](const LiveMsg& m) {
      std::vector<Mt5Subscriber> keep;
      keep.reserve(hub->subscribers.size());
      for (auto& s : hub->subscribers)
        if (s.symbol != ev->symbol || s.sender.send(m) == SendResult::Sent) keep.push_back(std::move(s));
      hub->subscribers = std::move(keep);
    };
    if (const LiveBar* b = ev->msg.as_bar()) {
      auto it = hub->history.find(ev->symbol);
      if (it != hub->history.end() && !it->second.empty() && it->second.back().time >= b->time) continue;
      fan_out(ev->msg);
      const bool subscribed = std::any_of(hub->subscribers.begin(), hub->subscribers.end(),
                                          [&](const Mt5Subscriber& s) { return s.symbol == ev->symbol; });
      if (!subscribed) {
        // No feed wants this symbol: it holds nothing (a feed that subscribes later starts live).
        if (it != hub->history.end()) {
          hub->history_total -= it->second.size();
          hub->history.erase(it);
        }
        continue;
      }
      if (it == hub->history.end()) {
        if (hub->history.size() >= MT5_MAX_SYMBOLS) continue;
        it = hub->history.emplace(ev->symbol, std::deque<LiveBar>{}).first;
      }
      auto& h = it->second;
      h.push_back(*b);
      ++hub->history_total;
      if (h.size() > MT5_HISTORY_MAX) {
        h.pop_front();
        --hub->history_total;
      }
      // Over the common budget the longest history gives up its oldest candle.
      while (hub->history_total > hub->history_budget) {
        auto longest = std::max_element(hub->history.begin(), hub->history.end(),
                                        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        longest->second.pop_front();
        --hub->history_total;
      }
    } else {
      fan_out(ev->msg);
    }
  }
}

}  // namespace qb
