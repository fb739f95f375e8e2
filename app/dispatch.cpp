#include "app/dispatch.h"
#include "common/utf8.h"

#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/message.h"
#include "common/stack_thread.h"

namespace qb {

void Channel::send(const Json& msg) const {
  if (!peer_) return;
  Json m = Json::object();
  m["ch"] = id_;
  m["msg"] = msg;
  peer_->send_text(value_to_text(m));
}

namespace {

std::string invalid_type(const Json& v, const char* expected) {
  return msg_invalid_type(describe_value(v), expected);
}

std::string invalid_value(const Json& v, const char* expected) {
  return msg_invalid_value(describe_value(v), expected);
}

}  // namespace

Args::Args(std::string cmd, Json payload, std::shared_ptr<shell::Peer> peer)
    : cmd_(std::move(cmd)), payload_(std::move(payload)), peer_(std::move(peer)) {}

Err Args::invalid(const std::string& key, const std::string& reason) const {
  return err(msg_invalid_arg(cmd_, key, reason));
}

Result<const Json*> Args::present(const std::string& key) const {
  if (payload_.is_object()) {
    auto it = payload_.find(key);
    if (it != payload_.end()) return &*it;
  }
  return invalid(key, msg_missing_arg(cmd_, key));
}

std::optional<std::string> Args::header(const std::string& lower_name) const {
  auto it = headers_.find(lower_name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

Result<int64_t> Args::i64(const std::string& key) const {
  QB_TRY(v, present(key));
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid(key, invalid_value(*v, "i64"));
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return invalid(key, invalid_type(*v, "i64"));
}

Result<uint64_t> Args::u64(const std::string& key) const {
  QB_TRY(v, present(key));
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return invalid(key, invalid_value(*v, "u64"));
  return invalid(key, invalid_type(*v, "u64"));
}

Result<int32_t> Args::i32(const std::string& key) const {
  QB_TRY(v, present(key));
  if (v->is_number_integer() || v->is_number_unsigned()) {
    bool fits = v->is_number_unsigned()
                    ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                    : (v->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                       v->get<int64_t>() <= std::numeric_limits<int32_t>::max());
    if (!fits) return invalid(key, invalid_value(*v, "i32"));
    return static_cast<int32_t>(v->get<int64_t>());
  }
  return invalid(key, invalid_type(*v, "i32"));
}

Result<double> Args::num(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_number()) return invalid(key, invalid_type(*v, "f64"));
  return v->get<double>();
}

Result<std::string> Args::text(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<bool> Args::boolean(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<Json> Args::object(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_object()) return invalid(key, invalid_type(*v, "a map"));
  return *v;
}

Result<Json> Args::list(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
  return *v;
}

Result<Channel> Args::channel(const std::string& key) const {
  QB_TRY(v, present(key));
  if (!v->is_object() || v->size() != 1 || !v->contains("__channel") ||
      !((*v)["__channel"].is_number_unsigned()))
    return invalid(key, invalid_type(*v, "a channel"));
  if (!peer_) return invalid(key, "channels need the page's socket");
  return Channel(peer_, (*v)["__channel"]);
}

Result<std::optional<int64_t>> Args::opt_i64(const std::string& key) const {
  if (!payload_.is_object() || !payload_.contains(key) || payload_[key].is_null())
    return std::optional<int64_t>{};
  QB_TRY(v, i64(key));
  return std::optional<int64_t>(v);
}

Result<std::optional<Json>> Args::opt_object(const std::string& key) const {
  if (!payload_.is_object() || !payload_.contains(key) || payload_[key].is_null())
    return std::optional<Json>{};
  QB_TRY(v, object(key));
  return std::optional<Json>(std::move(v));
}

// ---- Registry --------------------------------------------------------------------------------
void Registry::add(std::string name, Arm arm, Body body) {
  Command c{name, arm, std::move(body), 0};
  cmds_.insert_or_assign(std::move(name), std::move(c));
}

void Registry::add_raw(std::string name, size_t max_body, Body body) {
  Command c{name, Arm::Task, std::move(body), max_body ? max_body : 1};
  cmds_.insert_or_assign(std::move(name), std::move(c));
}

const Command* Registry::find(std::string_view name) const {
  auto it = cmds_.find(name);
  return it == cmds_.end() ? nullptr : &it->second;
}

// ---- Dispatcher ------------------------------------------------------------------------------
Dispatcher::Dispatcher(App& app, const Registry& reg, size_t core_threads)
    : app_(app), reg_(reg), pool_(core_threads) {}

std::optional<size_t> Dispatcher::raw_body_limit(std::string_view cmd) const {
  const Command* c = reg_.find(cmd);
  if (!c || c->max_body == 0) return std::nullopt;
  return c->max_body;
}

shell::CommandHost Dispatcher::host() {
  shell::CommandHost h;
  h.invoke = [this](shell::Invocation inv) { invoke(std::move(inv)); };
  h.raw_body_limit = [this](std::string_view cmd) { return raw_body_limit(cmd); };
  return h;
}

void Dispatcher::invoke(shell::Invocation inv) {
  const Command* c = reg_.find(inv.cmd);
  // A JSON command is not reachable by the raw POST route; a raw-body command over the socket
  // runs without a body and refuses that itself.
  if (!c || !c->body || (c->max_body == 0 && inv.body.has_value())) {
    inv.reply->err(fmt::format("Command {} not found", message_excerpt(inv.cmd)));
    return;
  }
  if (c->arm == Arm::Task) {
    auto reply = inv.reply;
    if (!pool_.submit([this, c, inv = std::move(inv)]() mutable { run(*c, inv); }))
      reply->err(fmt::format("{}: zu viele Aufträge gleichzeitig ({} warten); bitte später erneut versuchen",
                             c->name, pool_.queued()));
  } else if (c->arm == Arm::Thread) {
    auto reply = inv.reply;
    try {
      std::thread([this, c, inv = std::move(inv)]() mutable { run(*c, inv); }).detach();
    } catch (const std::system_error& e) {
      reply->err(msg_internal(msg_thread_start("Thread des Befehls " + c->name, e)));
    }
  } else {
    run(*c, inv);
  }
}

void Dispatcher::run(const Command& c, shell::Invocation& inv) {
  Args args(inv.cmd, std::move(inv.args), inv.peer);
  if (inv.body) {
    args.body_ = std::move(*inv.body);
    args.has_body_ = true;
  }
  args.headers_ = std::move(inv.headers);
  Result<Reply> r = err("");
  try {
    r = c.body(app_, args);
  } catch (const std::exception& e) {
    r = err(msg_internal(e.what()));
  } catch (...) {
    r = err(msg_internal(""));
  }
  if (!r) {
    inv.reply->err(r.error());
  } else if (r->floats) {
    inv.reply->floats(*r->floats);
  } else {
    inv.reply->ok(r->value);
  }
}

}  // namespace qb
