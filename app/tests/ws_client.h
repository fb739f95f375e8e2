// Small blocking HTTP and WebSocket clients for tests against the server on 127.0.0.1.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

namespace qbtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

inline HttpResult http_request(uint16_t port, http::verb verb, const std::string& target,
                               const std::string& host,
                               const std::map<std::string, std::string>& headers = {},
                               const std::string& body = "") {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  s.expires_after(std::chrono::seconds(10));
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  beast::error_code ec;
  http::read(s, buf, p, ec);
  HttpResult r;
  if (ec && ec != http::error::end_of_stream && ec != net::error::connection_reset) return r;
  auto res = p.release();
  r.status = res.result_int();
  r.body = res.body();
  for (auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

struct Frame {
  bool binary = false;
  std::string data;
  Json json() const { return Json::parse(data); }
};

class WsClient {
 public:
  // Fails with the HTTP status of a refused upgrade in *status.
  static std::unique_ptr<WsClient> connect(uint16_t port, const std::string& target,
                                           const std::string& host, const std::string& origin,
                                           int* status = nullptr) {
    auto c = std::make_unique<WsClient>();
    c->ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    c->ws_.read_message_max(64u << 20);
    c->ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    c->ws_.handshake(res, host, target, ec);
    if (status) *status = res.result_int();
    if (ec) {
      if (getenv("QB_TEST_DEBUG")) fprintf(stderr, "handshake: %s\n", ec.message().c_str());
      return nullptr;
    }
    return c;
  }

  void send(const Json& j) { ws_.write(net::buffer(j.dump())); }
  void send_text(const std::string& s) {
    ws_.text(true);
    ws_.write(net::buffer(s));
  }
  void send_raw_error(beast::error_code& ec, const std::string& s) {
    ws_.text(true);
    ws_.write(net::buffer(s), ec);
  }

  // Reads one frame; nothing when the connection ends or `timeout` passes.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.next_layer().non_blocking(false);
    struct timeval tv{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return Frame{ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }

  Json call(const Json& msg) {
    send(msg);
    auto f = read();
    return f ? f->json() : Json();
  }

  WsClient() : ws_(ioc_) {}

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace qbtest
