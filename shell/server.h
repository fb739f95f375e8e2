// The local command server: serves the embedded page and carries the page's commands,
// channels, raw float replies, window commands and broadcast events over one WebSocket.
// Binds 127.0.0.1 only; every request but the static assets carries the per-launch token.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/assets.h"
#include "shell/context.h"

namespace qb::shell {

using Json = nlohmann::json;

// Where one command's answer goes; any thread may answer, once.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void ok(const Json& value) = 0;
  virtual void floats(const std::vector<double>& values) = 0;
  virtual void err(const std::string& text) = 0;
};

// One page's socket. Sends are thread-safe and leave in the order they were made.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send_text(std::string frame) = 0;
  virtual void send_binary(std::string frame) = 0;
  virtual bool is_open() const = 0;
  // Nothing queued or being written.
  virtual bool idle() const { return true; }
};

struct Invocation {
  std::string cmd;
  Json args = Json::object();        // JSON commands: the argument object
  std::optional<std::string> body;   // raw-body commands (HTTP POST)
  std::map<std::string, std::string> headers;  // raw-body commands: lower-case header names
  std::shared_ptr<ReplySink> reply;
  std::shared_ptr<Peer> peer;        // the calling page; null for HTTP calls
};

struct CommandHost {
  // Called on a server thread; must not block on the command's work.
  std::function<void(Invocation)> invoke;
  // Body size cap of a raw-body command; nothing when no such command exists.
  std::function<std::optional<size_t>(std::string_view cmd)> raw_body_limit;
};

// Runs one admitted window command (no arguments) and answers through the sink.
using WindowHandler = std::function<void(const std::string& op, std::shared_ptr<ReplySink>)>;

struct ServerOptions {
  uint16_t port = 0;                      // 0: a free port
  bool any_port_if_taken = false;         // a taken `port` falls back to a free one
  size_t max_message = 16u << 20;         // largest WebSocket message from the page
  int io_threads = 2;
  // Reply bytes queued to all pages together; beyond it the page with the most unread bytes
  // is closed, so one page that does not read cannot take the memory of all.
  size_t reply_budget = 1u << 30;
  size_t peer_queue_cap = 512u << 20;     // reply bytes queued to one page
  // Connections not yet upgraded to the page's socket; beyond it the oldest idle one goes.
  size_t max_plain_connections = 64;
};

class Server {
 public:
  Server(const WebAssets& assets, const PermissionTable& permissions, CommandHost host,
         ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status start();
  void stop();
  uint16_t port() const;
  const std::string& token() const;
  std::string url() const;  // http://127.0.0.1:PORT/#t=TOKEN
  // Without a handler (--serve) every window command answers an error.
  void set_window_handler(WindowHandler h);
  // {"event":NAME,"payload":...} to every open page.
  void broadcast(const std::string& event, const Json& payload);
  // Waits, at most `limit`, until every page's queued frames are written (before the process
  // ends, so the answer to a window `close` still reaches the page).
  void flush(std::chrono::milliseconds limit);
  // Reply bytes queued to all pages now.
  size_t queued_reply_bytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// 256 random bits as 64 lower-case hex digits.
std::string random_token();
std::string json_text(const Json& v);  // compact, invalid UTF-8 replaced
void append_json_text(std::string& out, const Json& v);  // the same, appended

}  // namespace qb::shell
