/*
 * Delivers closed one-minute candles for one symbol to a consumer callback, first from Binance's
 * REST history and then live over a WebSocket, and reconnects when the stream breaks.
 * run_binance_feed is the outer loop: each round loads the history after last_t, then hands over
 * to the stream, whose FeedOutcome decides between ending, reconnecting at once and waiting.
 * last_t, the start time of the newest bar handed on, is passed by reference through these steps;
 * comparing against it keeps bars ascending and free of duplicates across reconnects. The consumer
 * ends the feed by returning false, another thread by setting stop.
 */
#include "live/binance_feed.h"

#include <openssl/ssl.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "live/market_feed.h"

namespace qb {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

namespace {

// One minute in microseconds, the unit of bar times here. Binance's JSON carries milliseconds, so
// values are multiplied or divided by 1000 where they cross over.
constexpr int64_t MINUTE = 60'000'000;
constexpr size_t REST_BODY_LIMIT = size_t{16} << 20;
constexpr size_t STREAM_MESSAGE_LIMIT = size_t{1} << 20;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);

// An unset and an empty variable both give the fallback. Trailing slashes go because callers
// append paths that begin with one.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v && *v) ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A decimal number held in a JSON string; finite only.
std::optional<double> decimal_string(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  auto v = read_decimal(j.get_ref<const std::string&>());
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The unsigned case comes first because the JSON library counts unsigned numbers as integers too,
// and a value above INT64_MAX would wrap to a negative one. Fractions and strings give nothing.
std::optional<int64_t> json_integer(const Json& j) {
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

// t in ms, then five decimal strings; none when any is missing or of another type.
std::optional<LiveBar> candle_of(const Json& t, const Json& o, const Json& h, const Json& l, const Json& c,
                                 const Json& v) {
  auto ms = json_integer(t);
  auto po = decimal_string(o), ph = decimal_string(h), pl = decimal_string(l), pc = decimal_string(c),
       pv = decimal_string(v);
  if (!ms || !po || !ph || !pl || !pc || !pv) return std::nullopt;
  // Checked before the multiplication by 1000, since signed overflow is undefined behaviour.
  if (*ms > INT64_MAX / 1000 || *ms < INT64_MIN / 1000) return std::nullopt;
  return LiveBar{*ms * 1000, *po, *ph, *pl, *pc, *pv};
}

FeedOutcome retry(std::string t) { return {FeedOutcome::Kind::Retry, std::move(t)}; }
FeedOutcome fatal(std::string t) { return {FeedOutcome::Kind::Fatal, std::move(t)}; }
const char* LOCATION_REFUSED = "Binance liefert an deinem Standort keine Daten (HTTP 451).";

struct WsAddress {
  bool tls = false;
  std::string host, port, path;
};

// Splits the base address by hand: after the scheme, h:9443/x gives host h, port 9443 and path /x.
// Without a port the scheme decides, 443 for TLS and 80 otherwise. An unknown scheme, user info
// before an @, or an empty host or port gives nothing.
std::optional<WsAddress> parse_ws_base(const std::string& base) {
  WsAddress a;
  std::string rest;
  if (base.rfind("wss://", 0) == 0) {
    a.tls = true;
    rest = base.substr(6);
  } else if (base.rfind("ws://", 0) == 0) {
    rest = base.substr(5);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
    a.port = a.tls ? "443" : "80";
  }
  if (a.host.empty() || a.port.empty()) return std::nullopt;
  return a;
}

// What one stream message means for the feed: a closed candle, or nothing.
std::optional<LiveBar> closed_candle(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so a malformed message
  // is skipped instead of ending the feed.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto k = j.find("k");
  if (k == j.end() || !k->is_object()) return std::nullopt;
  // A missing key yields a null value, which the type checks below and in candle_of then reject.
  // The null is static because a reference to it leaves the lambda.
  auto field = [&](const char* key) -> const Json& {
    static const Json NULL_VALUE;
    auto it = k->find(key);
    return it == k->end() ? NULL_VALUE : *it;
  };
  // The minute still forming is sent repeatedly with x false; only the message with x true holds
  // its final prices.
  const Json& x = field("x");
  if (!x.is_boolean() || !x.get<bool>()) return std::nullopt;
  return candle_of(field("t"), field("o"), field("h"), field("l"), field("c"), field("v"));
}

// Runs an open connection until it ends; a template so that plain and TLS streams share it.
// Exactly one read is pending at a time and its handler writes to locals of this function, so each
// way out closes the socket and leaves without running ioc again.
template <class Ws>
FeedOutcome stream_loop(net::io_context& ioc, Ws& ws, const HttpClient& http, const BinanceEndpoints& ep,
                        std::string_view symbol, int64_t& last_t, const std::atomic<bool>& stop,
                        const LiveConsumer& consumer, const FeedClock& clock) {
  // Closes the TCP socket directly, without a WebSocket or TLS goodbye, so it does not wait for
  // the other side. Errors are dropped because the connection is being given up anyway.
  auto close_now = [&] {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  };
  if (!consumer(LiveMsg::text("verbunden"))) {
    close_now();
    return {FeedOutcome::Kind::Stopped, {}};
  }
  auto last_message = clock.now();
  bool refused = false;
  beast::flat_buffer buf;
  bool done = false;
  beast::error_code read_ec;
  auto start_read = [&] {
    done = false;
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      read_ec = ec;
      done = true;
    });
  };
  start_read();
  for (;;) {
    if (stop.load()) {
      // Sends a close frame and allows half a second for the exchange, so an unresponsive server
      // cannot hold up the stop.
      ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(500));
      close_now();
      return {FeedOutcome::Kind::Stopped, {}};
    }
    // An io_context that ran out of work stays stopped until restart, and run_for would then
    // return at once. The time limit is what lets the loop look at stop while no message arrives.
    ioc.restart();
    ioc.run_for(BINANCE_READ_LIMIT);
    // The same read stays pending over such rounds; starting a second one would break Beast's rule
    // of one read at a time. last_message moves only when a whole message arrives, so pings do not
    // count as a sign of life.
    if (!done) {
      if (clock.now() - last_message > BINANCE_SILENCE) {
        close_now();
        return {FeedOutcome::Kind::Disconnected, {}};
      }
      continue;
    }
    if (read_ec) {
      close_now();
      return {FeedOutcome::Kind::Disconnected, {}};
    }
    last_message = clock.now();
    std::optional<LiveBar> bar;
    if (ws.got_text()) bar = closed_candle(beast::buffers_to_string(buf.data()));
    // The buffer must be emptied, because the next read appends to what is left in it.
    buf.consume(buf.size());
    if (bar && bar->time > last_t) {
      // Checked before anything moves: a candle from the future would stop every real one after it.
      if (auto why = refuse_candle(*bar, unix_micros_now())) {
        refused = true;
        // last_t stays where it was, so a refused candle leaves a hole that the gap request below
        // fills once a good candle arrives.
        if (!consumer(LiveMsg::text(*why))) {
          close_now();
          return {FeedOutcome::Kind::Stopped, {}};
        }
        bar.reset();
      }
    }
    if (bar) {
      // Minutes are missing in between. With last_t at 10:00 and a bar at 10:03, the request
      // covers 10:01 and 10:02, as its end is exclusive; the bar itself follows afterwards. This
      // keeps the order ascending.
      if (bar->time > last_t + MINUTE) {
        RestKlines gap = binance_rest_klines(http, ep, symbol, last_t + MINUTE, bar->time);
        // The new bar is not delivered and last_t has not moved, so after a retry the outer loop
        // requests the same minutes again.
        if (gap.failure) {
          close_now();
          return *gap.failure;
        }
        for (const LiveBar& b : gap.bars) {
          if (b.time <= last_t) continue;
          last_t = b.time;
          if (!consumer(LiveMsg::bar(b))) {
            close_now();
            return {FeedOutcome::Kind::Stopped, {}};
          }
        }
      }
      if (bar->time > last_t) {
        last_t = bar->time;
        if (!consumer(LiveMsg::bar(*bar))) {
          close_now();
          return {FeedOutcome::Kind::Stopped, {}};
        }
      }
      // The refusal was the last word: a real candle says the stream works again.
      if (refused) {
        refused = false;
        if (!consumer(LiveMsg::text("verbunden"))) {
          close_now();
          return {FeedOutcome::Kind::Stopped, {}};
        }
      }
    }
    // Only now may the next read start, since buf, done and read_ec are reused for it.
    start_read();
  }
}

// Changes ASCII letters only and ignores the locale. Stream names need the symbol in lower case,
// REST queries in upper case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

BinanceEndpoints binance_default_endpoints() {
  return {env_or("QB_BINANCE_REST_BASE", BINANCE_REST_BASE), env_or("QB_BINANCE_WS_BASE", BINANCE_WS_BASE)};
}

// Covers silence detection and retry waits, so both can be driven by a substitute clock.
// steady_clock does not jump when the system time is set. Minute boundaries use unix_micros_now
// instead.
FeedClock FeedClock::real() {
  return {[] { return std::chrono::steady_clock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Percent-encodes each byte other than an ASCII letter or digit, so A-B becomes A%2DB and a symbol
// cannot add parameters or path parts to a URL. The unsigned type keeps bytes above 127 at two hex
// digits.
std::string url_symbol(std::string_view symbol) {
  std::string out;
  for (unsigned char c : symbol) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Fetches closed bars from start_us up to but not including end_us, page by page. The result is
// all or nothing: on failure the bars gathered so far are cleared, so a caller never takes a
// partial range for a complete one.
RestKlines binance_rest_klines(const HttpClient& http, const BinanceEndpoints& ep, std::string_view symbol,
                               int64_t start_us, std::optional<int64_t> end_us) {
  RestKlines out;
  const std::string sym = upper_ascii(symbol);
  int64_t page_start = start_us / 1000;
  // Only minutes that have closed by now: one that starts at or after this is still forming.
  const int64_t closed_before = floor_div(unix_micros_now(), MINUTE) * MINUTE;
  if (end_us && *end_us > closed_before) end_us = closed_before;
  // Turns the exclusive end into the inclusive one of the query: 120'000'000 µs becomes 119'999
  // ms, which leaves out the candle starting at 120'000.
  const std::optional<int64_t> end_ms = end_us ? std::optional<int64_t>(*end_us / 1000 - 1) : std::nullopt;
  bool cut = false;
  auto unexpected = [&] {
    out.bars.clear();
    out.failure = retry("Binance REST: unerwartete Antwort");
    return out;
  };
  for (;;) {
    std::string url = fmt::format("{}/api/v3/klines?symbol={}&interval=1m&startTime={}&limit={}", ep.rest_base,
                                  url_symbol(sym), page_start, BINANCE_PAGE);
    if (end_ms) url += fmt::format("&endTime={}", *end_ms);
    HttpGetResult r = http.get(url);
    if (!r.ok) {
      out.bars.clear();
      // Statuses 400 and 451 are treated as lasting and end the feed; other failures are worth
      // another attempt.
      if (r.status == 400) out.failure = fatal(fmt::format("Binance kennt das Symbol {} nicht.", sym));
      else if (r.status == 451) out.failure = fatal(LOCATION_REFUSED);
      else out.failure = retry(fmt::format("Binance REST: {}", r.error));
      return out;
    }
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return unexpected();
    for (const Json& row : j)
      if (!row.is_array()) return unexpected();
    for (const Json& row : j) {
      if (row.size() < 6) return unexpected();
      auto bar = candle_of(row[0], row[1], row[2], row[3], row[4], row[5]);
      if (!bar) return unexpected();
      // Keeps the list strictly ascending even if a row repeats or pages overlap.
      if (!out.bars.empty() && bar->time <= out.bars.back().time) continue;
      // At 10:05:30 closed_before is 10:05, so the 10:05 row is dropped. cut also ends the paging
      // and records that the forming minute is already gone, so the last bar is not removed a
      // second time below.
      if (bar->time >= closed_before) {
        cut = true;
        continue;
      }
      out.bars.push_back(*bar);
    }
    // A full page suggests that more rows follow, so the next one starts a minute after the last
    // kept bar, in milliseconds. A short or cut page ends the loop.
    if (j.size() == BINANCE_PAGE && !out.bars.empty() && !cut) {
      page_start = out.bars.back().time / 1000 + 60'000;
      continue;
    }
    break;
  }
  // Binance's own forming minute, when the clock here is behind its clock.
  if (!end_us && !cut && !out.bars.empty()) out.bars.pop_back();
  return out;
}

// Resolves, connects, shakes hands and then stays in stream_loop until the connection ends.
// Failures before that come back as an outcome without the consumer being called.
FeedOutcome binance_kline_stream(const HttpClient& http, const BinanceEndpoints& ep, std::string_view symbol,
                                 int64_t& last_t, const std::atomic<bool>& stop, const LiveConsumer& consumer,
                                 const FeedClock& clock) {
  auto addr = parse_ws_base(ep.ws_base);
  if (!addr) return retry(fmt::format("Binance WebSocket: Adresse `{}` ungültig", ep.ws_base));
  // With an empty base path, BTCUSDT gives /ws/btcusdt@kline_1m.
  const std::string target = addr->path + "/ws/" + lower_ascii(url_symbol(symbol)) + "@kline_1m";
  const std::string host_header = addr->host + ":" + addr->port;

  // Declared before the streams so that it is destroyed after them; they use it until their own
  // destruction.
  net::io_context ioc;
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(addr->host, addr->port, ec);
  if (ec) return retry(fmt::format("Binance WebSocket: {}", ec.message()));

  // Limits the handshake to 30 seconds and turns off Beast's idle timeout and pings, as
  // stream_loop judges silence itself.
  websocket::stream_base::timeout to{std::chrono::seconds(30), websocket::stream_base::none(), false};
  // Shared by both stream types; returns nothing on success, otherwise the outcome to pass up.
  auto handshake = [&](auto& ws) -> std::optional<FeedOutcome> {
    ws.set_option(to);
    ws.read_message_max(STREAM_MESSAGE_LIMIT);
    websocket::response_type res;
    // The asynchronous handshake hands over the refusing response too; the blocking one does not.
    bool done = false;
    ws.async_handshake(res, host_header, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    ioc.restart();
    // Blocks until the handler has run, because that handler writes to locals of this lambda.
    while (!done && ioc.run_one() > 0) {
    }
    if (ec) {
      if (res.result_int() == 451) return fatal(LOCATION_REFUSED);
      return retry(fmt::format("Binance WebSocket: {}", res.result_int() ? fmt::format("HTTP {}", res.result_int())
                                                                          : ec.message()));
    }
    // Lifts the deadline set before connecting; otherwise it would still apply to later reads and
    // cut off a working stream.
    beast::get_lowest_layer(ws).expires_never();
    return std::nullopt;
  };

  if (!addr->tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).expires_after(CONNECT_LIMIT);
    beast::get_lowest_layer(ws).connect(endpoints, ec);
    if (ec) return retry(fmt::format("Binance WebSocket: {}", ec.message()));
    if (auto f = handshake(ws)) return *f;
    return stream_loop(ioc, ws, http, ep, symbol, last_t, stop, consumer, clock);
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  // The server name has to be set before the TLS handshake, since a server with several names
  // picks its certificate by it.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), addr->host.c_str()))
    return retry("Binance WebSocket: TLS-Servername nicht setzbar");
  // verify_peer alone checks the certificate chain; this also requires the certificate to match
  // the host being contacted.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(addr->host));
  beast::get_lowest_layer(ws).expires_after(CONNECT_LIMIT);
  beast::get_lowest_layer(ws).connect(endpoints, ec);
  if (ec) return retry(fmt::format("Binance WebSocket: {}", ec.message()));
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return retry(fmt::format("Binance WebSocket: {}", ec.message()));
  if (auto f = handshake(ws)) return *f;
  return stream_loop(ioc, ws, http, ep, symbol, last_t, stop, consumer, clock);
}

// start is the first minute wanted, in microseconds. Returns ok when stopped or when the consumer
// declines, and an error only for a fatal outcome.
Status run_binance_feed(const BinanceEndpoints& ep, std::string_view symbol_in, int64_t start,
                        const std::atomic<bool>& stop, const LiveConsumer& consumer, const FeedClock& clock) {
  const std::string symbol = upper_ascii(symbol_in);
  HttpClient http(BINANCE_REST_TIMEOUT_MS, REST_BODY_LIMIT);
  // One minute before start, so that the first request, at last_t + MINUTE, begins exactly at
  // start.
  int64_t last_t = start - MINUTE;
  int delay = 1;
  for (;;) {
    if (stop.load()) return ok_status();
    FeedOutcome outcome;
    // Repeated on each round, so minutes missed while disconnected are delivered before the stream
    // resumes.
    RestKlines past = binance_rest_klines(http, ep, symbol, last_t + MINUTE, std::nullopt);
    if (past.failure) {
      outcome = *past.failure;
    } else {
      for (const LiveBar& b : past.bars) {
        if (b.time <= last_t) continue;
        last_t = b.time;
        if (!consumer(LiveMsg::bar(b))) return ok_status();
      }
      outcome = binance_kline_stream(http, ep, symbol, last_t, stop, consumer, clock);
    }
    switch (outcome.kind) {
      case FeedOutcome::Kind::Stopped:
        return ok_status();
      case FeedOutcome::Kind::Disconnected:
        // This outcome comes only from a connection that had been established, so the next attempt
        // follows at once and the delay begins again at one second.
        delay = 1;
        if (!consumer(LiveMsg::text("Verbindung getrennt, verbinde neu"))) return ok_status();
        continue;
      case FeedOutcome::Kind::Fatal:
        return err(outcome.text);
      case FeedOutcome::Kind::Retry:
        if (!consumer(LiveMsg::text(fmt::format("{}; neuer Versuch in {} s", outcome.text, delay)))) return ok_status();
        // Waits in steps of 100 ms, 40 of them for a delay of 4 s, so that stop takes effect
        // quickly.
        for (int i = 0; i < delay * 10; ++i) {
          if (stop.load()) return ok_status();
          clock.sleep(std::chrono::milliseconds(100));
        }
        // Doubles the wait, 1, 2, 4 and so on, up to the maximum.
        delay = std::min(delay * 2, BINANCE_MAX_DELAY_S);
        continue;
    }
  }
}

}  // namespace qb
