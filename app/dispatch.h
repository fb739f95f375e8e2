// The command dispatcher. A command is registered with its exact name, its arm and a body
// taking App and its decoded arguments; each subsystem registers its own commands from its own
// file (app/cmd_*.cpp), listed once in register_commands(). A name without a registered body
// answers "Command {} not found".
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/result.h"
#include "shell/server.h"
#include "shell/task_pool.h"

namespace qb {

using Json = nlohmann::json;

// Sync is answered on the delivering thread, never behind the task pool (stop flags, fixed
// tables); Task runs on the pool; Thread runs on a thread of its own, for bodies that wait or
// run for long.
enum class Arm { Sync, Task, Thread };

// What a body answers: a JSON value, or raw little-endian f64s.
struct Reply {
  Json value;
  std::optional<std::vector<double>> floats;
  Reply() = default;
  Reply(Json v) : value(std::move(v)) {}
  static Reply raw(std::vector<double> f) {
    Reply r;
    r.floats = std::move(f);
    return r;
  }
};

// A per-call channel: messages arrive at the page in the order they were sent, from any thread.
class Channel {
 public:
  Channel(std::shared_ptr<shell::Peer> peer, Json id) : peer_(std::move(peer)), id_(std::move(id)) {}
  void send(const Json& msg) const;
  bool open() const { return peer_ && peer_->is_open(); }
  const Json& id() const { return id_; }

 private:
  std::shared_ptr<shell::Peer> peer_;
  Json id_;
};

// Arguments of one call, decoded by name and type. Errors carry the shell's texts:
// "invalid args `{key}` for command `{cmd}`: {reason}".
class Args {
 public:
  Args(std::string cmd, Json payload, std::shared_ptr<shell::Peer> peer = nullptr);

  Result<int64_t> i64(const std::string& key) const;
  Result<uint64_t> u64(const std::string& key) const;
  Result<int32_t> i32(const std::string& key) const;
  Result<double> num(const std::string& key) const;
  Result<std::string> text(const std::string& key) const;
  Result<bool> boolean(const std::string& key) const;
  Result<Json> object(const std::string& key) const;
  Result<Json> list(const std::string& key) const;
  Result<Channel> channel(const std::string& key) const;
  // Missing or null: nothing.
  Result<std::optional<int64_t>> opt_i64(const std::string& key) const;
  Result<std::optional<Json>> opt_object(const std::string& key) const;

  // A record read by its own reader; the reader's message becomes the reason.
  template <class T, class F>
  Result<T> record(const std::string& key, F&& reader) const {
    QB_TRY(v, present(key));
    Result<T> r = reader(*v);
    if (!r) return invalid(key, r.error());
    return r;
  }
  template <class T, class F>
  Result<std::optional<T>> opt_record(const std::string& key, F&& reader) const {
    auto it = payload_.find(key);
    if (!payload_.is_object() || it == payload_.end() || it->is_null()) return std::optional<T>{};
    Result<T> r = reader(*it);
    if (!r) return invalid(key, r.error());
    return std::optional<T>(std::move(*r));
  }

  // Raw-body commands (HTTP POST).
  const std::string& body() const { return body_; }
  // False when a raw-body command came over the socket with JSON arguments instead of a file.
  bool has_body() const { return has_body_; }
  std::optional<std::string> header(const std::string& lower_name) const;

  const std::string& command() const { return cmd_; }
  const Json& payload() const { return payload_; }
  Err invalid(const std::string& key, const std::string& reason) const;

 private:
  friend class Dispatcher;
  Result<const Json*> present(const std::string& key) const;
  std::string cmd_;
  Json payload_;
  std::shared_ptr<shell::Peer> peer_;
  std::string body_;
  bool has_body_ = false;
  std::map<std::string, std::string> headers_;
};

using Body = std::function<Result<Reply>(App&, Args&)>;

struct Command {
  std::string name;
  Arm arm = Arm::Task;
  Body body;
  size_t max_body = 0;  // > 0: takes a raw body over HTTP POST, capped at this size
};

class Registry {
 public:
  // A later registration of the same name replaces the earlier one.
  void add(std::string name, Arm arm, Body body);
  void add_raw(std::string name, size_t max_body, Body body);
  const Command* find(std::string_view name) const;
  size_t size() const { return cmds_.size(); }

 private:
  std::map<std::string, Command, std::less<>> cmds_;
};

// The one list of every subsystem's registration function.
void register_commands(Registry& r);

// Connects the registry to the command server.
class Dispatcher {
 public:
  Dispatcher(App& app, const Registry& reg, size_t core_threads);
  void invoke(shell::Invocation inv);
  std::optional<size_t> raw_body_limit(std::string_view cmd) const;
  shell::CommandHost host();

 private:
  void run(const Command& c, shell::Invocation& inv);
  App& app_;
  const Registry& reg_;
  shell::TaskPool pool_;
};

}  // namespace qb
