// One streamed request to a chat-completions service of the OpenAI kind: server-sent events
// read line by line, text pieces handed on as they arrive, tool-call pieces joined by index.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "common/result.h"

namespace qb {

// The LLM service settings of one turn. The key is a secret: it goes into the Authorization
// header and nowhere else.
struct AiSettings {
  std::string model;
  std::string api_key;
  std::string base;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct Completion {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  std::optional<nlohmann::json> usage;
};

// Limits of the HTTP exchange; tests shorten them.
struct ChatClientLimits {
  long connect_ms = 20'000;
  long idle_ms = 180'000;  // longest silence while waiting for data
};

// A tool-call index beyond this is a broken stream, never a list grown to the index.
constexpr size_t MAX_TOOL_CALL_INDEX = 128;
// Error texts quote at most this many characters of what the service sent.
constexpr size_t ERROR_TEXT_CHARS = 500;

using TextSink = std::function<void(std::string_view)>;

Result<Completion> stream_chat_completion(const AiSettings& settings, const nlohmann::json& body,
                                          const TextSink& on_text, const std::atomic<bool>& cancel,
                                          const ChatClientLimits& limits = {});

// The readable message of an error answer: error.message of a JSON object, else the first
// 500 characters of the text.
std::string api_error_message(std::string_view text);

// "{base}/chat/completions" with the base's trailing slashes removed.
std::string chat_completions_url(std::string_view base);

// Whether the key may be sent to this address: https, or plain http to this machine.
bool key_may_go_to(std::string_view url);

// Why the key is not sent to this address, naming the forms it would be sent to.
std::string key_refusal(std::string_view url);

// Incremental parser of the event stream, separate from the transport so it can be fed any
// byte pieces (and measured on its own).
class SseCompletionParser {
 public:
  SseCompletionParser(const TextSink& on_text, const std::atomic<bool>& cancel);
  // Feeds bytes; false once the stream failed or ended with [DONE] (see failed()/done()).
  bool feed(std::string_view bytes);
  // The end of the body: handles a last line without a line feed.
  bool finish();
  bool done() const { return done_; }
  const std::optional<std::string>& failure() const { return failure_; }
  Completion take();

 private:
  bool line(std::string_view l);
  bool chunk(std::string_view payload);
  bool chunk_slow(std::string_view payload);
  bool fail(std::string msg);
  const TextSink& on_text_;
  const std::atomic<bool>& cancel_;
  std::string pending_;
  Completion c_;
  bool done_ = false;
  std::optional<std::string> failure_;
  simdjson::dom::parser fast_;
};

}  // namespace qb
