// A fake chat-completions service on 127.0.0.1: each request gets the next scripted answer,
// written piece by piece (with pauses) so streams, stalls and cut-offs can be replayed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace qbtest {

struct Piece {
  std::string bytes;
  int pause_ms = 0;  // before the bytes are written
};

struct Scripted {
  int status = 200;
  std::vector<std::string> headers;  // extra header lines, "Name: value"
  std::vector<Piece> pieces;
  int hold_ms = 0;  // silence after the last piece before the connection closes
};

struct Received {
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

// An SSE body from data payloads (each its own "data:" line), ended with [DONE].
inline Scripted sse(const std::vector<std::string>& payloads, bool done = true) {
  Scripted s;
  s.headers.push_back("Content-Type: text/event-stream");
  for (const auto& p : payloads) s.pieces.push_back({"data: " + p + "\n\n", 0});
  if (done) s.pieces.push_back({"data: [DONE]\n\n", 0});
  return s;
}

class FakeLlm {
 public:
  FakeLlm() : acceptor_(ioc_) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeLlm() {
    stop_ = true;
    boost::system::error_code ec;
    {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket poke(ioc);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    thread_.join();
    for (auto& t : served_) t.join();
  }

  void push(Scripted s) {
    std::lock_guard l(m_);
    script_.push_back(std::move(s));
  }
  // Served when the script has run out.
  void set_default(Scripted s) {
    std::lock_guard l(m_);
    fallback_ = std::make_unique<Scripted>(std::move(s));
  }
  std::vector<Received> received() {
    std::lock_guard l(m_);
    return received_;
  }
  // True once n requests have arrived (their answers may still be under way).
  bool wait_received(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return arrived_.wait_for(l, limit, [&] { return received_.size() >= n; });
  }
  // Answers chosen from the request (before the script); none falls through to the script.
  void set_responder(std::function<std::optional<Scripted>(const Received&)> f) {
    std::lock_guard l(m_);
    responder_ = std::move(f);
  }
  // Each connection served on its own thread, so a slow answer holds up no other request.
  void set_concurrent(bool on) { concurrent_ = on; }
  uint16_t port() const { return port_; }
  std::string base(const std::string& path = "/api/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      if (concurrent_) {
        served_.emplace_back([this, sock = std::move(s)]() mutable { serve(sock); });
        continue;
      }
      serve(s);
    }
  }

  // A scripted pause, cut short when the fake goes: a test that stopped a slow answer need not
  // wait for it at its end.
  void pause(int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void serve(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    {
      boost::system::error_code ec;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) return;
      Scripted answer;
      Received got{std::string(req.target()), std::string(req[http::field::authorization]),
                   std::string(req[http::field::content_type]), req.body()};
      std::function<std::optional<Scripted>(const Received&)> responder;
      {
        std::lock_guard l(m_);
        received_.push_back(got);
        responder = responder_;
      }
      arrived_.notify_all();
      std::optional<Scripted> chosen = responder ? responder(got) : std::nullopt;
      {
        std::lock_guard l(m_);
        if (chosen) {
          answer = std::move(*chosen);
        } else if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        } else if (fallback_) {
          answer = *fallback_;
        } else {
          answer = Scripted{500, {}, {{"{\"error\":{\"message\":\"kein Skript\"}}", 0}}, 0};
        }
      }
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
      for (const auto& h : answer.headers) head += h + "\r\n";
      head += "\r\n";
      boost::asio::write(s, boost::asio::buffer(head), ec);
      for (const auto& p : answer.pieces) {
        if (ec) break;
        if (p.pause_ms) pause(p.pause_ms);
        boost::asio::write(s, boost::asio::buffer(p.bytes), ec);
      }
      if (answer.hold_ms) pause(answer.hold_ms);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> concurrent_{false};
  std::thread thread_;
  std::vector<std::thread> served_;  // touched only by the accepting thread and after its join
  std::function<std::optional<Scripted>(const Received&)> responder_;
  std::mutex m_;
  std::deque<Scripted> script_;
  std::unique_ptr<Scripted> fallback_;
  std::vector<Received> received_;
  std::condition_variable arrived_;
};

}  // namespace qbtest
