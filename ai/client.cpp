/*
 * Posts a chat request with libcurl and builds one Completion from the streamed answer, passing
 * text to the caller's sink as it arrives. The request function checks address, key and cancel
 * flag, then runs a blocking transfer whose two callbacks share one Transfer record. The write
 * callback feeds a 200 answer to the parser and keeps the body of other answers for the error
 * text. The parser cuts bytes into lines and lines into JSON payloads, read by simdjson first and
 * by nlohmann where that refuses. At the end of the body finish() has to run before take(), which
 * moves the result out.
 */
#include "ai/client.h"

#include <curl/curl.h>
#include <simdjson.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "common/curl_text.h"
#include "common/nesting.h"
#include "common/text.h"
#include "common/url_policy.h"
#include "common/utf8.h"

namespace qb {

namespace {

using nlohmann::json;

constexpr size_t ERROR_BODY_LIMIT = size_t{1} << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// The first n Unicode characters of a (valid UTF-8) text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  // Steps over whole sequences, so the cut cannot split a character: "äb" with n = 1 gives the two
  // bytes of "ä". A length of 0 still moves one byte on, or the loop would hang.
  while (i < s.size() && count < n) {
    size_t len = utf8_sequence_length(s, i);
    i += len ? len : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// A CR or LF in the key would end the Authorization line early and start another header. The
// unsigned loop variable lets bytes from 0x80 pass, which as signed char would be negative and
// count as below 0x20.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void curl_init_once() {
  // Global curl setup must not run twice at once, so requests starting on several threads wait
  // here for the first one.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the stack of stream_chat_completion for one transfer and owns none of its pointers. The
// flags record why a callback stopped the transfer, because curl's result code alone cannot tell
// cancel from silence or [DONE] from a parse failure.
struct Transfer {
  CURL* h = nullptr;
  SseCompletionParser* parser = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  long status = -1;
  bool stopped = false;  // the write callback ended the transfer on purpose
  bool cancelled = false;
  bool idle_timeout = false;
  long idle_ms = 0;
  std::chrono::steady_clock::time_point last_data;
  std::string error_body;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_data = std::chrono::steady_clock::now();
  if (t->status < 0) curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    // The inner min keeps the unsigned subtraction from wrapping. With 1,048,570 bytes held, room
    // is 6 and a piece of 100 adds 6, yet the full length is returned so that curl goes on.
    size_t room = ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, t->error_body.size());
    t->error_body.append(data, std::min(room, len));
    return len;
  }
  if (!t->parser->feed(std::string_view(data, len))) {
    // Taking fewer bytes than offered makes curl end with a write error; this flag marks that as
    // intended, for [DONE] as well as for a failed parse.
    t->stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The parser sees the flag only when a line arrives. curl also calls this function while nothing
  // moves, so a silent stream can be cancelled too.
  if (t->cancel->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;
  }
  // A per-wait read limit: libcurl's low-speed check averages over seconds, so a stream that
  // sent something and then fell silent would not end.
  if (std::chrono::steady_clock::now() - t->last_data > std::chrono::milliseconds(t->idle_ms)) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string chat_completions_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/chat/completions", base);
}

bool key_may_go_to(std::string_view url) { return https_or_local_http(url); }

std::string key_refusal(std::string_view url) {
  return fmt::format("Verbindung zu {}: der API-Key wird nur über https:// oder über http:// an diesen Rechner ({}) gesendet",
                     url, LOCAL_HOSTS_TEXT);
}

std::string api_error_message(std::string_view text) {
  // The last argument turns bad JSON into a discarded value instead of an exception, so a
  // plain-text error page falls through to the quoted text. So does {"error":"busy"}, whose error
  // is not an object.
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (!v.is_discarded() && v.is_object()) {
    auto e = v.find("error");
    if (e != v.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return m->get<std::string>();
    }
  }
  if (!is_valid_utf8(text)) return first_chars(utf8_lossy(text), ERROR_TEXT_CHARS);
  return first_chars(text, ERROR_TEXT_CHARS);
}

// Both arguments are kept as references and must outlive the parser.
SseCompletionParser::SseCompletionParser(const TextSink& on_text, const std::atomic<bool>& cancel)
    : on_text_(on_text), cancel_(cancel) {
  // Deeper chunks go to the slow path, which refuses them there. Should this first allocation
  // fail, the first parse allocates (or fails) itself.
  if (fast_.allocate(64 * 1024, MAX_TEXT_NESTING) != simdjson::SUCCESS) return;
}

bool SseCompletionParser::fail(std::string msg) {
  failure_ = std::move(msg);
  return false;
}

// Pieces may end anywhere, even inside a character. After `data: {"a"` and then `:1}` with a line
// feed, pending_ joins the two and line() runs once.
bool SseCompletionParser::feed(std::string_view bytes) {
  if (done_ || failure_) return false;
  size_t start = 0;
  while (true) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    bool go;
    if (pending_.empty()) {
      go = line(bytes.substr(start, nl - start));
    } else {
      pending_.append(bytes.substr(start, nl - start));
      // Moved to a local so that pending_ is ready for the next line; the clear() is needed
      // because a moved-from string has no defined content.
      std::string l = std::move(pending_);
      pending_.clear();
      go = line(l);
    }
    if (!go) return false;
    start = nl + 1;
  }
  pending_.append(bytes.substr(start));
  return true;
}

bool SseCompletionParser::finish() {
  if (done_ || failure_) return false;
  if (pending_.empty()) return true;
  std::string l = std::move(pending_);
  pending_.clear();
  return line(l);
}

bool SseCompletionParser::line(std::string_view raw) {
  if (cancel_.load(std::memory_order_relaxed)) return fail("Abgebrochen");
  // Checked on the whole line, not on the fed piece, where a character may still be cut in two. A
  // line feed byte cannot occur inside a multi-byte sequence.
  if (!is_valid_utf8(raw)) return fail("Stream abgebrochen: stream did not contain valid UTF-8");
  std::string_view l = trim_end(raw);
  if (l.substr(0, 5) != "data:") return true;
  std::string_view payload = trim_start(l.substr(5));
  // Tested before parsing, because [DONE] is not JSON and would be reported as a broken chunk.
  if (payload == "[DONE]") {
    done_ = true;
    return false;
  }
  return chunk(payload);
}

// Most chunks take the simdjson path; anything it refuses (and every error) goes through
// nlohmann, whose reading and messages decide.
bool SseCompletionParser::chunk(std::string_view payload) {
  namespace sj = simdjson;
  // Elements and string views point into fast_ and last until its next parse, so what is kept gets
  // copied into c_, and the sink's view holds only during its call.
  sj::dom::element doc;
  if (!payload.empty() && fast_.parse(payload.data(), payload.size()).get(doc) == sj::SUCCESS) {
    sj::dom::object obj;
    if (doc.get_object().get(obj) != sj::SUCCESS) return true;
    sj::dom::element v;
    if (obj.at_key("error").get(v) == sj::SUCCESS) return fail(api_error_message(payload));
    // Read before the choices check, since the chunk carrying the usage can have an empty choices
    // list. A null in other chunks must not erase a value already stored.
    if (obj.at_key("usage").get(v) == sj::SUCCESS && !v.is_null())
      c_.usage = json::parse(sj::minify(v), nullptr, false);
    sj::dom::array choices;
    if (obj.at_key("choices").get_array().get(choices) != sj::SUCCESS || choices.size() == 0) return true;
    sj::dom::object choice;
    if (choices.at(0).get_object().get(choice) != sj::SUCCESS) return true;
    sj::dom::object delta;
    if (choice.at_key("delta").get_object().get(delta) == sj::SUCCESS) {
      std::string_view text;
      if (delta.at_key("content").get_string().get(text) == sj::SUCCESS && !text.empty()) {
        on_text_(text);
        c_.content += text;
      }
      sj::dom::array calls;
      if (delta.at_key("tool_calls").get_array().get(calls) == sj::SUCCESS) {
        for (sj::dom::element el : calls) {
          // Without a usable index the piece belongs to the latest call: with two calls held, pos
          // is 1.
          size_t pos = c_.tool_calls.empty() ? 0 : c_.tool_calls.size() - 1;
          sj::dom::object o;
          bool is_obj = el.get_object().get(o) == sj::SUCCESS;
          if (is_obj) {
            sj::dom::element ix;
            if (o.at_key("index").get(ix) == sj::SUCCESS) {
              uint64_t u;
              int64_t i;
              double f;
              // 2 and 2.0 both select entry 2, while -1, 1.5 or a string leave pos at the last
              // entry. The limit is tested before the resize below: 128 passes, 129 fails the
              // stream.
              if (ix.get_uint64().get(u) == sj::SUCCESS) {
                if (u > MAX_TOOL_CALL_INDEX) return fail(fmt::format("Stream abgebrochen: Tool-Call-Index {} zu groß", u));
                pos = static_cast<size_t>(u);
              } else if (ix.get_int64().get(i) == sj::SUCCESS) {
                // negative: keeps the last entry
              } else if (ix.get_double().get(f) == sj::SUCCESS && std::isfinite(f) && f >= 0 && f == std::floor(f)) {
                if (f > MAX_TOOL_CALL_INDEX) return fail(fmt::format("Stream abgebrochen: Tool-Call-Index {} zu groß", f));
                pos = static_cast<size_t>(f);
              }
            }
          }
          // Skipped positions become empty entries: indexes 0 and 2 make three, and take() drops
          // the middle one if no name arrives for it.
          if (pos >= c_.tool_calls.size()) c_.tool_calls.resize(pos + 1);
          if (!is_obj) continue;
          ToolCall& call = c_.tool_calls[pos];
          std::string_view sv;
          // An id replaces the earlier one, whereas name and arguments come in fragments and are
          // appended.
          if (o.at_key("id").get_string().get(sv) == sj::SUCCESS) call.id = std::string(sv);
          sj::dom::object fn;
          if (o.at_key("function").get_object().get(fn) == sj::SUCCESS) {
            if (fn.at_key("name").get_string().get(sv) == sj::SUCCESS) call.name += sv;
            if (fn.at_key("arguments").get_string().get(sv) == sj::SUCCESS) call.arguments += sv;
          }
        }
      }
    }
    std::string_view fr;
    if (choice.at_key("finish_reason").get_string().get(fr) == sj::SUCCESS) c_.finish_reason = std::string(fr);
    return true;
  }
  // Reached only when the fast parse refused the payload, before anything in c_ changed, so no
  // text is added twice.
  return chunk_slow(payload);
}

// Has to read fields just as chunk() does, or the result would depend on which parser took the
// chunk.
bool SseCompletionParser::chunk_slow(std::string_view payload) {
  // The usage object is copied and written on: a chunk nested deep enough would exhaust the stack.
  if (json_nesting_beyond(payload) != std::string_view::npos)
    return fail(fmt::format("Stream-Chunk zu tief verschachtelt (mehr als {} Ebenen): {}", MAX_TEXT_NESTING,
                            first_chars(payload, ERROR_TEXT_CHARS)));
  json doc;
  try {
    doc = json::parse(payload.begin(), payload.end());
  } catch (const json::parse_error& e) {
    return fail(fmt::format("Stream-Chunk kein JSON (ungültig bei Byte {}): {}", e.byte,
                            first_chars(payload, ERROR_TEXT_CHARS)));
  }
  if (!doc.is_object()) return true;
  if (doc.contains("error")) return fail(api_error_message(payload));
  if (auto u = doc.find("usage"); u != doc.end() && !u->is_null()) c_.usage = *u;
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return true;
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return true;
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
    if (auto ct = d->find("content"); ct != d->end() && ct->is_string()) {
      const std::string& s = ct->get_ref<const std::string&>();
      if (!s.empty()) {
        on_text_(s);
        c_.content += s;
      }
    }
    if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array()) {
      for (const json& el : *tc) {
        size_t pos = c_.tool_calls.empty() ? 0 : c_.tool_calls.size() - 1;
        if (el.is_object()) {
          if (auto ix = el.find("index"); ix != el.end()) {
            double f = ix->is_number() ? ix->get<double>() : -1.0;
            if (ix->is_number_unsigned()) {
              uint64_t u = ix->get<uint64_t>();
              if (u > MAX_TOOL_CALL_INDEX)
                return fail(fmt::format("Stream abgebrochen: Tool-Call-Index {} zu groß", u));
              pos = static_cast<size_t>(u);
            } else if (ix->is_number_float() && std::isfinite(f) && f >= 0 && f == std::floor(f)) {
              if (f > MAX_TOOL_CALL_INDEX)
                return fail(fmt::format("Stream abgebrochen: Tool-Call-Index {} zu groß", f));
              pos = static_cast<size_t>(f);
            }
          }
        }
        if (pos >= c_.tool_calls.size()) c_.tool_calls.resize(pos + 1);
        if (!el.is_object()) continue;
        ToolCall& call = c_.tool_calls[pos];
        if (auto id = el.find("id"); id != el.end() && id->is_string()) call.id = id->get<std::string>();
        if (auto fn = el.find("function"); fn != el.end() && fn->is_object()) {
          if (auto n = fn->find("name"); n != fn->end() && n->is_string()) call.name += n->get_ref<const std::string&>();
          if (auto a = fn->find("arguments"); a != fn->end() && a->is_string())
            call.arguments += a->get_ref<const std::string&>();
        }
      }
    }
  }
  if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
    c_.finish_reason = fr->get<std::string>();
  return true;
}

Completion SseCompletionParser::take() {
  Completion out = std::move(c_);
  // Must wait for the end of the stream, because a name can arrive after the first piece of its
  // call. Removal shifts later entries, so positions no longer equal stream indexes.
  std::erase_if(out.tool_calls, [](const ToolCall& t) { return t.name.empty(); });
  return out;
}

Result<Completion> stream_chat_completion(const AiSettings& settings, const json& body, const TextSink& on_text,
                                          const std::atomic<bool>& cancel, const ChatClientLimits& limits) {
  // Works on a copy; the three keys set next override the caller's values.
  json req = body.is_object() ? body : json::object();
  req["model"] = settings.model;
  req["stream"] = true;
  req["stream_options"] = json{{"include_usage", true}};
  const std::string url = chat_completions_url(settings.base);
  if (!key_may_go_to(url)) return err(key_refusal(url));
  if (!valid_header_value(settings.api_key))
    return err(fmt::format("Verbindung zu {}: der API-Key ist kein gültiger Header-Wert", url));
  if (cancel.load()) return err("Abgebrochen");

  curl_init_once();
  CURL* h = curl_easy_init();
  if (!h) return err(fmt::format("Verbindung zu {}: HTTP-Client nicht verfügbar", url));
  // With the replace handler invalid UTF-8 becomes U+FFFD instead of throwing. curl does not copy
  // the post data, so this string must live until the transfer ends.
  const std::string text = req.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string auth = "Authorization: Bearer " + settings.api_key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value removes the header curl may add for larger bodies, and with it the wait for a
  // 100 answer.
  headers = curl_slist_append(headers, "Expect:");

  SseCompletionParser parser(on_text, cancel);
  Transfer t;
  t.h = h;
  t.parser = &parser;
  t.cancel = &cancel;
  t.idle_ms = limits.idle_ms;
  // The silence limit counts from here, so waiting for the first byte falls under it too. No total
  // limit is set: a long answer may run on while data keeps coming.
  t.last_data = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // never carry the key to another host
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quambrixel");
  CURLcode rc = curl_easy_perform(h);
  // Still negative if no body byte came, as with an empty error answer; it becomes 0 when there
  // was no response. Must be read before the handle is freed.
  if (t.status < 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (t.cancelled) return err("Abgebrochen");
  if (t.idle_timeout) {
    // Replaces the generic callback abort, so that the messages below are built from a timeout.
    rc = CURLE_OPERATION_TIMEDOUT;
    if (t.status == 200 && parser.failure()) return err(*parser.failure());
  }
  if (t.stopped || (rc == CURLE_OK && t.status == 200)) {
    // A body may end without [DONE] and still count as complete. The return value is ignored
    // because false can also mean [DONE]; failure() decides.
    if (rc == CURLE_OK && !parser.done()) parser.finish();
    if (parser.failure()) return err(*parser.failure());
    return parser.take();
  }
  if (t.status <= 0) return err(fmt::format("Verbindung zu {}: {}", url, curl_text(rc, errbuf)));
  // The stream broke after a good start. Text already passed to the sink stays there, but the
  // caller gets an error and no partial Completion.
  if (t.status == 200) return err(fmt::format("Stream abgebrochen: {}", curl_text(rc, errbuf)));
  std::string_view b = t.error_body;
  return err(fmt::format("HTTP {}: {}", t.status, is_valid_utf8(b) ? api_error_message(b) : std::string()));
}

}  // namespace qb
