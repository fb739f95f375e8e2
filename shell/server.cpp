#include "shell/server.h"
#include "common/utf8.h"

#include <malloc.h>
#include <poll.h>

#include "common/json_write.h"
#include "common/nesting.h"

#include <sys/random.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "common/os_error.h"

namespace qb::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string random_token() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string json_text(const Json& v) { return value_to_text(v); }

// Appends in place, so a large answer is never copied; the records' float text like every reply.
void append_json_text(std::string& out, const Json& v) { write_value(out, v); }

namespace {

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=')
      return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

constexpr size_t UNKNOWN_BODY_LIMIT = 64u << 20;

// A connection not (yet) upgraded to a page's socket: it has shown no token, so it may be
// closed whenever the server runs short, the longest idle one first.
struct PlainConn {
  virtual ~PlainConn() = default;
  virtual void shut() = 0;  // from any thread
  std::atomic<bool> idle{true};
  std::atomic<int64_t> idle_since{0};  // steady clock, nanoseconds
};

int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  const WebAssets& assets;
  const PermissionTable& permissions;
  CommandHost host;
  ServerOptions opts;
  std::string token = random_token();
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::mutex window_m;
  WindowHandler window;
  std::mutex peers_m;
  std::set<std::weak_ptr<Peer>, std::owner_less<std::weak_ptr<Peer>>> peers;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::atomic<size_t> queued_total{0};

  void shed_reply_load();

  Impl(const WebAssets& a, const PermissionTable& p, CommandHost h, ServerOptions o)
      : assets(a), permissions(p), host(std::move(h)), opts(o) {}

  bool host_ok(std::string_view h) const {
    return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  }

  std::string csp(std::string_view host_header) const {
    std::string scripts = "'self'";
    for (auto& h : assets.page_hashes("/index.html"))
      if (h.kind == CspSource::Script) scripts += " " + h.text;
    return fmt::format(
        "default-src 'none'; script-src {}; style-src 'self'; img-src 'self' data: blob:; "
        "font-src 'self'; connect-src 'self' ws://{}; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'",
        scripts, host_header);
  }

  WindowHandler window_handler() {
    std::lock_guard l(window_m);
    return window;
  }

  void do_accept();

  std::mutex plain_m;
  std::list<std::weak_ptr<PlainConn>> plain;
  net::steady_timer accept_timer{ioc};
  std::chrono::milliseconds accept_backoff{0};
  // Closes the longest idle plain connection; false when there is none.
  bool shut_oldest_idle();
  // A connection is queued on the listening socket.
  bool connection_waiting() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
};

namespace {

template <class Body>
void common_headers(http::response<Body>& res) {
  res.set(http::field::server, "quambrixel");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

// ---------------------------------------------------------------------------------------------
class WsSession;

class WsReply : public ReplySink {
 public:
  WsReply(std::shared_ptr<Peer> peer, Json id) : peer_(std::move(peer)), id_(std::move(id)) {}
  void ok(const Json& v) override {
    if (!once()) return;
    // Written around the value, not through a copy of it: a large answer costs its text once.
    std::string frame = "{\"id\":" + json_text(id_) + ",\"ok\":";
    append_json_text(frame, v);
    frame += '}';
    peer_->send_text(std::move(frame));
  }
  void err(const std::string& text) override {
    if (!once()) return;
    Json m = Json::object();
    m["id"] = id_;
    m["err"] = text;
    peer_->send_text(json_text(m));
  }
  void floats(const std::vector<double>& v) override {
    if (!once()) return;
    std::string frame(8 + 8 * v.size(), '\0');
    uint64_t id = id_.is_number_unsigned() ? id_.get<uint64_t>()
                                           : static_cast<uint64_t>(id_.get<int64_t>());
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((id >> (8 * i)) & 0xff);
    static_assert(sizeof(double) == 8);
    if constexpr (std::endian::native == std::endian::little) {
      if (!v.empty()) std::memcpy(frame.data() + 8, v.data(), 8 * v.size());
    } else {
      for (size_t k = 0; k < v.size(); ++k) {
        uint64_t bits;
        std::memcpy(&bits, &v[k], 8);
        for (int i = 0; i < 8; ++i) frame[8 + 8 * k + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
      }
    }
    peer_->send_binary(std::move(frame));
  }

 private:
  bool once() { return !done_.exchange(true); }
  std::shared_ptr<Peer> peer_;
  Json id_;
  std::atomic<bool> done_{false};
};

class WsSession : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& s, std::shared_ptr<Server::Impl> srv)
      : ws_(std::move(s)), srv_(std::move(srv)) {}

  void run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(srv_->opts.max_message);
    // A reply goes out as one frame: the page's browser handles every frame as a piece of its own
    // work, and split into 4 KB frames a large reply costs it several milliseconds.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "quambrixel");
    }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard l(self->srv_->peers_m);
        self->srv_->peers.insert(self);
      }
      self->do_read();
    });
  }

  void send_text(std::string frame) override { enqueue(false, std::move(frame)); }
  bool idle() const override {
    std::lock_guard l(m_);
    return !writing_ && q_.empty();
  }
  void send_binary(std::string frame) override { enqueue(true, std::move(frame)); }
  bool is_open() const override { return open_.load(); }

 private:
  void do_read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      closed();
      return;
    }
    if (!ws_.got_text()) {
      buf_.consume(buf_.size());
      refuse(nullptr, "malformed message: binary frames are not accepted");
      do_read();
      return;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    handle(text);
    do_read();
  }

  void refuse(const Json& id, const std::string& why) {
    Json m = Json::object();
    m["id"] = id;
    m["err"] = why;
    send_text(json_text(m));
  }

  void handle(const std::string& text) {
    // Parsing is iterative, but copying and writing a value recurse: a page must not reach the
    // commands with a value nested deep enough to exhaust a stack.
    if (json_nesting_beyond(text) != std::string::npos) {
      refuse(nullptr, fmt::format("malformed message: nested deeper than {} levels", MAX_TEXT_NESTING));
      return;
    }
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      refuse(nullptr, "malformed message: expected a JSON object");
      return;
    }
    auto id_it = msg.find("id");
    if (id_it == msg.end() || !(id_it->is_number_unsigned() || id_it->is_number_integer()) ||
        (id_it->is_number_integer() && !id_it->is_number_unsigned() && id_it->get<int64_t>() < 0)) {
      refuse(nullptr, "malformed message: missing or invalid id");
      return;
    }
    Json id = *id_it;
    auto reply = std::make_shared<WsReply>(shared_from_this(), id);
    if (auto w = msg.find("window"); w != msg.end()) {
      if (!w->is_string()) {
        reply->err("malformed message: window command must be a string");
        return;
      }
      std::string op = w->get<std::string>();
      if (!srv_->permissions.admits(window_command_key(op), "main")) {
        reply->err(fmt::format("window.{} not allowed", message_excerpt(op)));
        return;
      }
      auto handler = srv_->window_handler();
      if (!handler) {
        reply->err(fmt::format("window.{} not available: no window (--serve)", op));
        return;
      }
      handler(op, reply);
      return;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      reply->err("malformed message: missing cmd");
      return;
    }
    Invocation inv;
    inv.cmd = cmd->get<std::string>();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
      if (!a->is_object()) {
        reply->err(fmt::format("invalid args for command `{}`: expected a JSON object", inv.cmd));
        return;
      }
      inv.args = std::move(*a);
    }
    inv.reply = reply;
    inv.peer = shared_from_this();
    srv_->host.invoke(std::move(inv));
  }

 public:
  void enqueue(bool binary, std::string frame) {
    if (!open_.load()) return;
    const size_t n = frame.size();
    {
      std::lock_guard l(m_);
      if (!open_.load()) return;
      if (queued_ + n > srv_->opts.peer_queue_cap) {
        shut_locked("liest ihre Antworten nicht");
        return;
      }
      queued_ += n;
      srv_->queued_total += n;
      q_.emplace_back(binary, std::move(frame));
      if (!writing_) {
        writing_ = true;
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
      }
    }
    if (srv_->queued_total.load() > srv_->opts.reply_budget) srv_->shed_reply_load();
  }

  size_t queued_bytes() const {
    std::lock_guard l(m_);
    return queued_;
  }

  // A page that stops reading loses its socket instead of growing the core without bound.
  void shut_for(const char* why) {
    std::lock_guard l(m_);
    shut_locked(why);
  }

 private:
  void shut_locked(const char* why) {
    if (!open_.exchange(false)) return;
    std::fprintf(stderr, "quambrixel: Verbindung einer Seite geschlossen: %s (%zu MB ungelesen)\n", why,
                 queued_ >> 20);
    drop_queue_locked();
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->ws_.next_layer().socket().close(ec);
      self->closed();
    });
  }

  // Frames not yet handed to the socket; the one being written is counted until it ends.
  void drop_queue_locked() {
    size_t n = 0;
    for (auto& f : q_) n += f.second.size();
    queued_ -= n;
    srv_->queued_total -= n;
    std::deque<std::pair<bool, std::string>>().swap(q_);
    dropped_ += n;
  }

  // Freed frames stay with the allocator (its threshold for mapping big blocks of their own rises
  // after the first one is freed): hand the pages of a large drop back to the system. Called
  // without the lock.
  void trim_dropped() {
    size_t n;
    {
      std::lock_guard l(m_);
      n = std::exchange(dropped_, 0);
    }
    if (n >= TRIM_AFTER_BYTES) ::malloc_trim(0);
  }

  void write_next() {
    bool done = false;
    {
      std::lock_guard l(m_);
      if (q_.empty() || !open_.load()) {
        drop_queue_locked();
        writing_ = false;
        done = true;
      } else {
        current_ = std::move(q_.front());
        q_.pop_front();
      }
    }
    if (done) {
      trim_dropped();
      return;
    }
    ws_.binary(current_.first);
    ws_.async_write(net::buffer(current_.second),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      const size_t n = self->current_.second.size();
                      std::string().swap(self->current_.second);
                      {
                        std::lock_guard l(self->m_);
                        self->queued_ -= n;
                        self->srv_->queued_total -= n;
                      }
                      // Large answers leave the heap fragmented; give the pages back to the system.
                      if (n >= TRIM_AFTER_BYTES) ::malloc_trim(0);
                      if (ec) {
                        self->closed();
                        {
                          std::lock_guard l(self->m_);
                          self->open_.store(false);
                          self->writing_ = false;
                        }
                        self->trim_dropped();
                        return;
                      }
                      self->write_next();
                    });
  }

  // The page is gone: what it never read goes at once, not when a stalled write gives up.
  void closed() {
    open_.store(false);
    {
      std::lock_guard l(m_);
      drop_queue_locked();
    }
    trim_dropped();
    std::lock_guard l(srv_->peers_m);
    srv_->peers.erase(weak_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server::Impl> srv_;
  beast::flat_buffer buf_;
  mutable std::mutex m_;
  std::deque<std::pair<bool, std::string>> q_;
  std::pair<bool, std::string> current_;
  bool writing_ = false;
  size_t queued_ = 0;   // bytes in q_ and current_
  size_t dropped_ = 0;  // bytes dropped since the last trim
  std::atomic<bool> open_{true};
  static constexpr size_t TRIM_AFTER_BYTES = 8u << 20;
};

// ---------------------------------------------------------------------------------------------
class HttpSession : public PlainConn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& s, std::shared_ptr<Server::Impl> srv)
      : stream_(std::move(s)), srv_(std::move(srv)) {}
  ~HttpSession() override {
    std::lock_guard l(srv_->plain_m);
    if (registered_) srv_->plain.erase(entry_);
  }

  void run() {
    {
      std::lock_guard l(srv_->plain_m);
      entry_ = srv_->plain.insert(srv_->plain.end(), weak_from_this());
      registered_ = true;
    }
    do_read();
  }

  void shut() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

  // Answers a raw-body command; may be called from any thread.
  void answer(Json body) {
    net::post(stream_.get_executor(), [self = shared_from_this(), body = std::move(body)] {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
      common_headers(*res);
      res->set(http::field::content_type, "application/json");
      res->body() = json_text(body);
      res->keep_alive(false);
      self->send(res);
    });
  }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    // The real cap is set per route once the header is known.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(std::chrono::seconds(60));
    idle_since.store(now_ns());
    idle.store(true);
    read_header_block();
  }

  // The header block is read whole first, so that a field whose value holds a control character
  // can be dropped (the request then reads as one without that field, and the command answers
  // with its own text) instead of the parser ending the connection without an answer.
  void read_header_block() {
    std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (have.find("\r\n\r\n") != std::string_view::npos || buf_.size() > HEADER_LIMIT) {
      drop_fields_with_controls();
      http::async_read_header(stream_, buf_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                self->idle.store(false);
                                self->on_header(ec);
                              });
      return;
    }
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->idle.store(false);
        return;
      }
      self->buf_.commit(n);
      self->read_header_block();
    });
  }

  void drop_fields_with_controls() {
    std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
    const size_t end = have.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const std::string_view head = have.substr(0, end + 2);
    auto bad = [](std::string_view line) {
      for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
      return false;
    };
    std::string kept;
    bool changed = false;
    size_t at = 0;
    bool first = true;
    while (at < head.size()) {
      const size_t eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      if (!first && bad(line)) {
        changed = true;
      } else {
        kept.append(line);
        kept += "\r\n";
      }
      first = false;
      at = eol + 2;
    }
    if (!changed) return;
    std::string rest(have.substr(end + 2));
    buf_.consume(buf_.size());
    for (const std::string* part : {&kept, &rest}) {
      auto b = buf_.prepare(part->size());
      std::memcpy(b.data(), part->data(), part->size());
      buf_.commit(part->size());
    }
  }

  void plain(http::status st, std::string text, bool keep = false) {
    auto res = std::make_shared<http::response<http::string_body>>(st, 11);
    common_headers(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(text);
    res->keep_alive(keep);
    send(res);
  }

  template <class Res>
  void send(std::shared_ptr<Res> res) {
    res->prepare_payload();
    bool keep = res->keep_alive();
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->do_read();
    });
  }

  void on_header(beast::error_code ec) {
    if (ec) return;
    auto& req = parser_->get();
    std::string host(req[http::field::host]);
    if (!srv_->host_ok(host)) {
      plain(http::status::forbidden, "forbidden: foreign Host");
      return;
    }
    std::string target(req.target());
    std::string_view path = path_of(target);

    if (websocket::is_upgrade(req)) {
      if (path != "/ipc") {
        plain(http::status::not_found, "not found");
        return;
      }
      if (!same_secret(query_param(target, "token"), srv_->token)) {
        plain(http::status::forbidden, "forbidden: missing or wrong token");
        return;
      }
      if (req[http::field::origin] != "http://" + host) {
        plain(http::status::forbidden, "forbidden: foreign Origin");
        return;
      }
      if (!parser_->is_done()) {
        plain(http::status::bad_request, "bad request: body on upgrade");
        return;
      }
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), srv_);
      ws->run(parser_->release());
      return;
    }

    if (path.substr(0, 5) == "/ipc/") {
      if (req.method() != http::verb::post) {
        plain(http::status::method_not_allowed, "method not allowed");
        return;
      }
      if (!same_secret(std::string(req["x-token"]), srv_->token)) {
        plain(http::status::forbidden, "forbidden: missing or wrong token");
        return;
      }
      if (auto o = req[http::field::origin]; !o.empty() && o != "http://" + host) {
        plain(http::status::forbidden, "forbidden: foreign Origin");
        return;
      }
      cmd_ = std::string(path.substr(5));
      auto limit = srv_->host.raw_body_limit ? srv_->host.raw_body_limit(cmd_) : std::nullopt;
      if (!limit) {
        // Read a modest body before answering, so the client sees the answer and not a reset.
        unknown_ = true;
        limit = UNKNOWN_BODY_LIMIT;
      }
      if (auto len = parser_->content_length(); len && *len > *limit && unknown_) {
        Json e = Json::object();
        e["err"] = fmt::format("Command {} not found", cmd_);
        answer(std::move(e));
        return;
      }
      if (auto len = parser_->content_length(); len && *len > *limit) {
        plain(http::status::payload_too_large,
              fmt::format("payload too large: {} accepts at most {} bytes", cmd_, *limit));
        return;
      }
      parser_->body_limit(*limit);
      stream_.expires_after(std::chrono::minutes(30));
      auto read_body = [self = shared_from_this()] {
        http::async_read(self->stream_, self->buf_, *self->parser_,
                         [self](beast::error_code ec, size_t) { self->on_body(ec); });
      };
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(CONTINUE, sizeof CONTINUE - 1),
                         [read_body](beast::error_code ec, size_t) {
                           if (!ec) read_body();
                         });
      } else {
        read_body();
      }
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      plain(http::status::method_not_allowed, "method not allowed");
      return;
    }
    if (!parser_->is_done()) {
      plain(http::status::bad_request, "bad request: body on GET");
      return;
    }
    std::string asset = path == "/" ? "/index.html" : std::string(path);
    auto bytes = srv_->assets.fetch(asset);
    if (!bytes) {
      plain(http::status::not_found, "not found", req.keep_alive());
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    common_headers(*res);
    res->set(http::field::content_type, std::string(content_type(asset)));
    res->set("Content-Security-Policy", srv_->csp(host));
    res->set("Cross-Origin-Opener-Policy", "same-origin");
    res->set("Cross-Origin-Resource-Policy", "same-origin");
    bool head = req.method() == http::verb::head;
    size_t n = bytes->size();
    if (!head) res->body() = std::move(*bytes);
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (head) res->content_length(n);
    send(res);
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      plain(http::status::payload_too_large, fmt::format("payload too large for {}", cmd_));
      return;
    }
    if (ec) return;
    if (unknown_) {
      Json e = Json::object();
      e["err"] = fmt::format("Command {} not found", cmd_);
      answer(std::move(e));
      return;
    }
    auto req = parser_->release();
    Invocation inv;
    inv.cmd = cmd_;
    inv.body = std::move(req.body());
    for (auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "x-token") continue;
      inv.headers[name] = std::string(f.value());
    }
    struct HttpReply : ReplySink {
      std::shared_ptr<HttpSession> s;
      std::atomic<bool> done{false};
      void ok(const Json& v) override {
        if (done.exchange(true)) return;
        Json m = Json::object();
        m["ok"] = v;
        s->answer(std::move(m));
      }
      void err(const std::string& t) override {
        if (done.exchange(true)) return;
        Json m = Json::object();
        m["err"] = t;
        s->answer(std::move(m));
      }
      void floats(const std::vector<double>&) override {
        err("raw float replies are not available over HTTP");
      }
    };
    auto r = std::make_shared<HttpReply>();
    r->s = shared_from_this();
    inv.reply = r;
    srv_->host.invoke(std::move(inv));
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> srv_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string cmd_;
  bool unknown_ = false;
  std::list<std::weak_ptr<PlainConn>>::iterator entry_;
  bool registered_ = false;
  static constexpr size_t HEADER_LIMIT = 16 * 1024;
};

}  // namespace

// The budget is spent: the page with the most unread bytes goes, the others keep working.
void Server::Impl::shed_reply_load() {
  std::shared_ptr<WsSession> worst;
  size_t most = 0;
  {
    std::lock_guard l(peers_m);
    for (auto& w : peers) {
      auto p = std::dynamic_pointer_cast<WsSession>(w.lock());
      if (!p || !p->is_open()) continue;
      if (size_t q = p->queued_bytes(); q > most) {
        most = q;
        worst = std::move(p);
      }
    }
  }
  if (worst && queued_total.load() > opts.reply_budget) worst->shut_for("liest ihre Antworten nicht, Speicherbudget erschöpft");
}

bool Server::Impl::shut_oldest_idle() {
  // Taken out under the lock, dropped after it: a last reference ends a session, whose
  // destructor takes the lock itself.
  std::vector<std::shared_ptr<PlainConn>> live;
  {
    std::lock_guard l(plain_m);
    for (auto& w : plain)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  std::shared_ptr<PlainConn> oldest;
  for (auto& c : live)
    if (c->idle.load() && (!oldest || c->idle_since.load() < oldest->idle_since.load())) oldest = c;
  if (!oldest) return false;
  oldest->idle.store(false);  // chosen once
  oldest->shut();
  return true;
}

void Server::Impl::do_accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec,
                                                                          tcp::socket s) {
    if (!self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or another refusal): accepting again at once only spins. Make room
      // by closing an idle connection and try again after a pause that grows while it lasts.
      // The accept is tried before any connection waits, so only a connection really waiting
      // is worth another one's place.
      if ((ec == net::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
           ec.value() == ENOMEM) &&
          self->connection_waiting())
        self->shut_oldest_idle();
      using std::chrono::milliseconds;
      self->accept_backoff = std::min(milliseconds(1000), std::max(milliseconds(10), self->accept_backoff * 2));
      self->accept_timer.expires_after(self->accept_backoff);
      self->accept_timer.async_wait([self](beast::error_code) {
        if (self->acceptor.is_open()) self->do_accept();
      });
      return;
    }
    self->accept_backoff = std::chrono::milliseconds(0);
    // Without it, the tail of every reply larger than a segment waits for the peer's delayed
    // acknowledgement (about 40 ms); the page's socket inherits it on the upgrade.
    beast::error_code nd;
    s.set_option(tcp::no_delay(true), nd);
    size_t plain_now;
    {
      std::lock_guard l(self->plain_m);
      plain_now = self->plain.size();
    }
    if (plain_now >= self->opts.max_plain_connections) self->shut_oldest_idle();
    std::make_shared<HttpSession>(std::move(s), self)->run();
    self->do_accept();
  });
}

Server::Server(const WebAssets& assets, const PermissionTable& permissions, CommandHost host,
               ServerOptions opts)
    : impl_(std::make_shared<Impl>(assets, permissions, std::move(host), opts)) {}

Server::~Server() { stop(); }

Status Server::start() {
  beast::error_code ec;
  auto listen_on = [&](uint16_t port) {
    ec = {};
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  };
  listen_on(impl_->opts.port);
  if (ec && impl_->opts.port != 0 && impl_->opts.any_port_if_taken) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    listen_on(0);
  }
  if (ec) {
    const bool os = ec.category() == boost::system::system_category();
    return err(fmt::format("127.0.0.1:{}: {}", impl_->opts.port, os ? os_error_message(ec.value()) : ec.message()));
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->do_accept();
  for (int i = 0; i < std::max(1, impl_->opts.io_threads); ++i)
    impl_->threads.emplace_back([impl = impl_] { impl->ioc.run(); });
  return ok_status();
}

void Server::stop() {
  if (!impl_ || impl_->threads.empty()) return;
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_timer.cancel();
  });
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::url() const {
  return fmt::format("http://127.0.0.1:{}/#t={}", impl_->port, impl_->token);
}

void Server::set_window_handler(WindowHandler h) {
  std::lock_guard l(impl_->window_m);
  impl_->window = std::move(h);
}

void Server::broadcast(const std::string& event, const Json& payload) {
  Json m = Json::object();
  m["event"] = event;
  m["payload"] = payload;
  std::string frame = json_text(m);
  std::vector<std::shared_ptr<Peer>> live;
  {
    std::lock_guard l(impl_->peers_m);
    for (auto& w : impl_->peers)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  for (auto& p : live) p->send_text(frame);
}

size_t Server::queued_reply_bytes() const { return impl_->queued_total.load(); }

void Server::flush(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool idle = true;
    {
      std::lock_guard l(impl_->peers_m);
      for (auto& w : impl_->peers)
        if (auto p = w.lock(); p && p->is_open() && !p->idle()) idle = false;
    }
    if (idle || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qb::shell
