// A fake Binance market-data host on 127.0.0.1: REST klines from a scripted book and a
// WebSocket kline stream driven by the test (send, ping, drop, refuse the upgrade).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

namespace qbtest {

namespace fb_net = boost::asio;
namespace fb_beast = boost::beast;
namespace fb_http = boost::beast::http;
namespace fb_ws = boost::beast::websocket;

struct FakeCandle {
  int64_t ms = 0;  // start, ms since 1970
  double o = 0, h = 0, l = 0, c = 0, v = 0;
};

inline std::string kline_row(const FakeCandle& k) {
  return fmt::format("[{},\"{}\",\"{}\",\"{}\",\"{}\",\"{}\",{},\"0\",1,\"0\",\"0\",\"0\"]", k.ms, k.o, k.h, k.l, k.c,
                     k.v, k.ms + 59999);
}

inline std::string kline_message(const FakeCandle& k, bool closed, const std::string& symbol = "BTCUSDT") {
  return fmt::format(
      "{{\"e\":\"kline\",\"E\":{},\"s\":\"{}\",\"k\":{{\"t\":{},\"T\":{},\"s\":\"{}\",\"i\":\"1m\",\"o\":\"{}\","
      "\"c\":\"{}\",\"h\":\"{}\",\"l\":\"{}\",\"v\":\"{}\",\"n\":3,\"x\":{},\"q\":\"0\"}}}}",
      k.ms + 59999, symbol, k.ms, k.ms + 59999, symbol, k.o, k.c, k.h, k.l, k.v, closed ? "true" : "false");
}

inline std::string query_value(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) == key) return kv.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

class FakeBinance {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using RestHandler = std::function<std::optional<Reply>(const std::string& target)>;

  FakeBinance() : acceptor_(ioc_) {
    fb_net::ip::tcp::endpoint ep(fb_net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(fb_net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeBinance() {
    ioc_.stop();
    thread_.join();
  }

  std::string rest_base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string ws_base() const { return fmt::format("ws://127.0.0.1:{}", port_); }

  // The book: every REST page is cut from it by startTime, endTime and limit.
  void put(const FakeCandle& k) {
    std::lock_guard l(m_);
    book_[k.ms] = k;
  }
  void put_row_text(int64_t ms, std::string raw) {
    std::lock_guard l(m_);
    raw_rows_[ms] = std::move(raw);
  }
  // Runs first; an answer replaces the book's.
  void on_rest(RestHandler h) {
    std::lock_guard l(m_);
    rest_handler_ = std::move(h);
  }
  std::vector<std::string> rest_targets() {
    std::lock_guard l(m_);
    return rest_targets_;
  }
  std::vector<std::string> ws_targets() {
    std::lock_guard l(m_);
    return ws_targets_;
  }
  void refuse_upgrade(int status) { refuse_status_ = status; }

  size_t ws_connections() {
    std::lock_guard l(m_);
    return sessions_.size();
  }
  // Waits until at least n stream connections were accepted.
  bool wait_connections(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return sessions_.size() >= n; });
  }
  bool wait_rest(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return rest_targets_.size() >= n; });
  }
  // To the newest stream connection.
  void send(const std::string& text) {
    auto s = newest();
    if (s) fb_net::post(ioc_, [s, text] { s->write(text); });
  }
  void ping() {
    auto s = newest();
    if (s) fb_net::post(ioc_, [s] { s->ping(); });
  }
  // Drops the newest stream connection without a close frame.
  void drop() {
    auto s = newest();
    if (s) fb_net::post(ioc_, [s] { s->drop(); });
  }
  size_t pongs() const { return pongs_.load(); }
  bool client_closed() {
    auto s = latest();
    return s && s->closed_by_client.load();
  }

 private:
  struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(fb_net::ip::tcp::socket sock, FakeBinance* owner) : ws(std::move(sock)), owner(owner) {}
    fb_ws::stream<fb_beast::tcp_stream> ws;
    FakeBinance* owner;
    fb_beast::flat_buffer buf;
    std::deque<std::string> out;
    bool writing = false;
    bool dead = false;
    std::atomic<bool> closed_by_client{false};

    void start_read() {
      auto self = shared_from_this();
      ws.async_read(buf, [self](fb_beast::error_code ec, size_t) {
        if (ec) {
          if (ec == fb_ws::error::closed) self->closed_by_client = true;
          self->dead = true;
          return;
        }
        self->buf.consume(self->buf.size());
        self->start_read();
      });
    }
    void write(const std::string& text) {
      if (dead) return;
      out.push_back(text);
      if (!writing) pump();
    }
    void pump() {
      if (out.empty() || dead) {
        writing = false;
        return;
      }
      writing = true;
      auto self = shared_from_this();
      ws.text(true);
      ws.async_write(fb_net::buffer(out.front()), [self](fb_beast::error_code ec, size_t) {
        self->out.pop_front();
        if (ec) {
          self->dead = true;
          return;
        }
        self->pump();
      });
    }
    void ping() {
      if (!dead) ws.async_ping({}, [](fb_beast::error_code) {});
    }
    void drop() {
      dead = true;
      fb_beast::error_code ec;
      fb_beast::get_lowest_layer(ws).socket().shutdown(fb_net::ip::tcp::socket::shutdown_both, ec);
      fb_beast::get_lowest_layer(ws).socket().close(ec);
    }
  };

  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(fb_net::ip::tcp::socket s, FakeBinance* o) : stream(std::move(s)), owner(o) {}
    fb_beast::tcp_stream stream;
    FakeBinance* owner;
    fb_beast::flat_buffer buf;
    fb_http::request<fb_http::string_body> req;
    std::shared_ptr<fb_http::response<fb_http::string_body>> res;

    void read() {
      req = {};
      auto self = shared_from_this();
      fb_http::async_read(stream, buf, req, [self](fb_beast::error_code ec, size_t) {
        if (ec) return;
        self->handle();
      });
    }
    void handle() {
      const std::string target(req.target());
      if (fb_ws::is_upgrade(req)) {
        {
          std::lock_guard l(owner->m_);
          owner->ws_targets_.push_back(target);
        }
        const int refuse = owner->refuse_status_.load();
        if (refuse) {
          reply(refuse, "refused", false);
          return;
        }
        auto ws = std::make_shared<WsSession>(stream.release_socket(), owner);
        ws->ws.control_callback([o = owner](fb_ws::frame_type kind, fb_beast::string_view) {
          if (kind == fb_ws::frame_type::pong) ++o->pongs_;
        });
        ws->ws.async_accept(req, [ws, o = owner](fb_beast::error_code ec) {
          if (ec) return;
          {
            std::lock_guard l(o->m_);
            o->sessions_.push_back(ws);
          }
          o->cv_.notify_all();
          ws->start_read();
        });
        return;
      }
      Reply r = owner->rest(target);
      reply(r.status, r.body, req.keep_alive());
    }
    void reply(int status, std::string body, bool keep) {
      res = std::make_shared<fb_http::response<fb_http::string_body>>(static_cast<fb_http::status>(status), 11);
      res->set(fb_http::field::content_type, "application/json");
      res->body() = std::move(body);
      res->keep_alive(keep);
      res->prepare_payload();
      auto self = shared_from_this();
      fb_http::async_write(stream, *res, [self, keep](fb_beast::error_code ec, size_t) {
        if (ec || !keep) {
          fb_beast::error_code e2;
          self->stream.socket().shutdown(fb_net::ip::tcp::socket::shutdown_send, e2);
          return;
        }
        self->read();
      });
    }
  };

  Reply rest(const std::string& target) {
    RestHandler h;
    {
      std::lock_guard l(m_);
      rest_targets_.push_back(target);
      h = rest_handler_;
    }
    cv_.notify_all();
    if (h)
      if (auto r = h(target)) return *r;
    const int64_t start = std::stoll("0" + query_value(target, "startTime"));
    const std::string end_text = query_value(target, "endTime");
    const int64_t end = end_text.empty() ? INT64_MAX : std::stoll(end_text);
    const std::string lim = query_value(target, "limit");
    const size_t limit = lim.empty() ? 500 : std::stoul(lim);
    std::lock_guard l(m_);
    std::map<int64_t, std::string> rows;
    for (auto it = book_.lower_bound(start); it != book_.end() && it->first <= end; ++it)
      rows[it->first] = kline_row(it->second);
    for (auto it = raw_rows_.lower_bound(start); it != raw_rows_.end() && it->first <= end; ++it)
      rows[it->first] = it->second;
    std::string body = "[";
    size_t n = 0;
    for (auto& [t, row] : rows) {
      if (n == limit) break;
      if (n++) body += ",";
      body += row;
    }
    body += "]";
    return {200, body};
  }

  void accept() {
    acceptor_.async_accept([this](fb_beast::error_code ec, fb_net::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<HttpSession>(std::move(s), this)->read();
      accept();
    });
  }

  std::shared_ptr<WsSession> latest() {
    std::lock_guard l(m_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  // The client reports itself connected once it has the handshake's answer, which can be before
  // this side has finished accepting: a message sent then would find no connection and be lost.
  std::shared_ptr<WsSession> newest() {
    wait_connections(1);
    return latest();
  }

  fb_net::io_context ioc_;
  fb_net::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int64_t, FakeCandle> book_;
  std::map<int64_t, std::string> raw_rows_;
  RestHandler rest_handler_;
  std::vector<std::string> rest_targets_, ws_targets_;
  std::vector<std::shared_ptr<WsSession>> sessions_;
  std::atomic<int> refuse_status_{0};
  std::atomic<size_t> pongs_{0};
};

}  // namespace qbtest
