/*
 * Runs the streaming chat client against a local scripted server and checks the text it streams,
 * the result it returns and the HTTP request it sends. In the server tests an answer is queued on
 * a FakeLlm first, then call() sends one request and gathers the outcome, because a request needs
 * its scripted answer waiting. Other tests feed SseCompletionParser by hand or check the URL, key
 * and error text functions directly. The cancel flag is owned by the test and passed by reference,
 * so a second thread can set it in mid-stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/client.h"
#include "ai/tests/fake_llm.h"

namespace qb {
namespace {

using nlohmann::json;
using qbtest::FakeLlm;
using qbtest::Piece;
using qbtest::Scripted;
using qbtest::sse;

// Distinctive enough that finding it in an error text can only mean the client leaked the key.
const char* KEY = "sk-test-geheim-123";

AiSettings settings_for(const std::string& base) { return AiSettings{"test/model", KEY, base}; }

// Starts out as an error, so a Call that was never filled in cannot pass for a success.
struct Call {
  Result<Completion> res = err("nicht gelaufen");
  std::vector<std::string> pieces;
};

// The sink gets string_views, so the bytes are copied into owned strings before the callback
// returns. Capturing c by reference works because the result is assigned before c is returned.
Call call(const AiSettings& s, const json& body, const std::atomic<bool>& cancel, ChatClientLimits lim = {}) {
  Call c;
  c.res = stream_chat_completion(s, body, [&](std::string_view p) { c.pieces.emplace_back(p); }, cancel, lim);
  return c;
}

TEST(ChatClient, StreamsTextJoinsToolCallsAndKeepsUsage) {
  FakeLlm llm;
  // Call 1 arrives before call 0 and in two fragments. The client has to sort by index and append:
  // "chart_" + "goto" gives the name chart_goto, and the two argument halves give {"a":1}. The
  // closing usage:null must not wipe out the usage object received before it.
  llm.push(sse({
      R"({"choices":[{"delta":{"content":"Hal"}}]})",
      R"({"choices":[{"delta":{"content":"lo"},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"chart_","arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"strategy_read"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"goto","arguments":":1}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"total_tokens":12,"cost":0.001}})",
      R"({"choices":[],"usage":null})",
  }));
  std::atomic<bool> cancel{false};
  // The caller's model and stream values conflict with what the client needs and must be
  // overridden, while messages and plugins have to reach the server unchanged.
  json body{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
            {"model", "alt"},
            {"stream", false},
            {"plugins", json::array({{{"id", "web"}}})}};
  // Three trailing slashes on the base must collapse, so that the target has a single slash before
  // chat/completions.
  Call c = call(settings_for(llm.base("/api/v1///")), body, cancel);
  ASSERT_TRUE(c.res.ok()) << c.res.error();
  EXPECT_EQ(c.res->content, "Hallo");
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"Hal", "lo"}));
  ASSERT_EQ(c.res->tool_calls.size(), 2u);
  EXPECT_EQ(c.res->tool_calls[0].id, "a");
  EXPECT_EQ(c.res->tool_calls[0].name, "strategy_read");
  EXPECT_EQ(c.res->tool_calls[1].name, "chart_goto");
  EXPECT_EQ(c.res->tool_calls[1].arguments, "{\"a\":1}");
  EXPECT_EQ(c.res->finish_reason, "tool_calls");
  ASSERT_TRUE(c.res->usage.has_value());
  EXPECT_EQ((*c.res->usage)["total_tokens"], 12);

  // Exactly one request: the client neither retries nor probes the server beforehand.
  auto got = llm.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(got[0].authorization, std::string("Bearer ") + KEY);
  EXPECT_EQ(got[0].content_type, "application/json");
  json sent = json::parse(got[0].body);
  EXPECT_EQ(sent["model"], "test/model");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], (json{{"include_usage", true}}));
  EXPECT_EQ(sent["plugins"], body["plugins"]);
  EXPECT_EQ(sent["messages"], body["messages"]);
}

TEST(ChatClient, ParserAcceptsAnyByteSplitAndLineForms) {
  // Mixes CRLF and LF endings, a comment line, event and id fields, and data: followed by no space
  // or by several. The line after [DONE] must have no effect, even when it arrives in the same
  // chunk.
  std::string stream =
      ": kommentar\r\nevent: x\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"ä\"}}]}\r\n\r\n"
      "id: 3\ndata:   {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"x\"}}]}}]}\n"
      "data:[DONE]\nDATA: ignoriert\n";
  // Step 1 cuts the two-byte ä and the CRLF pairs across separate feeds, so the parser must buffer
  // incomplete characters and lines. The last step delivers the whole stream at once.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    std::atomic<bool> cancel{false};
    std::string text;
    TextSink sink = [&](std::string_view p) { text += p; };
    SseCompletionParser p(sink, cancel);
    for (size_t i = 0; i < stream.size(); i += step)
      if (!p.feed(std::string_view(stream).substr(i, step))) break;
    ASSERT_TRUE(p.done()) << step;
    // The text after << is evaluated only if the assertion fails, so failure() is not dereferenced
    // while it is empty.
    ASSERT_FALSE(p.failure()) << *p.failure();
    Completion c = p.take();
    EXPECT_EQ(text, "ä");
    ASSERT_EQ(c.tool_calls.size(), 1u);  // no index: the last entry, 0 while empty
    EXPECT_EQ(c.tool_calls[0].name, "x");
  }
}

TEST(ChatClient, EmptyNamedCallsAreDroppedAndStreamWithoutDoneIsComplete) {
  FakeLlm llm;
  // Index 3 comes first and leaves the slots below it unfilled; index 0 then gets an id but no
  // name. Of the slots 0 to 3 only the last has a name, so one call remains.
  llm.push(sse({R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"a"}},{"index":0,"id":"z"}]}}]})"},
               false));
  std::atomic<bool> cancel{false};
  Call c = call(settings_for(llm.base()), json::object(), cancel);
  ASSERT_TRUE(c.res.ok()) << c.res.error();
  ASSERT_EQ(c.res->tool_calls.size(), 1u);
  EXPECT_EQ(c.res->tool_calls[0].name, "a");

  // A 200 answer with no data: line at all still counts as success, with empty content and no
  // usage.
  llm.push(Scripted{200, {"Content-Type: application/json"}, {{"{\"id\":\"x\"}", 0}}, 0});
  Call plain = call(settings_for(llm.base()), json::object(), cancel);
  ASSERT_TRUE(plain.res.ok());
  EXPECT_TRUE(plain.res->content.empty());
  EXPECT_FALSE(plain.res->usage.has_value());
}

TEST(ChatClient, FailuresAreGermanTextsWithoutTheKey) {
  std::string html = "<html>" + std::string(600, 'x') + "</html>";
  // Any status but 200 is an error, even 201. Bodies are cut after 500 characters, and an error
  // object without a message string is shown whole. Byte positions count from 1: in {nicht json
  // the brace is byte 1, n is byte 2, and byte 3 is i where null would need u. In the last row
  // \xc3 opens a two-byte character that \x28 cannot continue, which ends the stream although that
  // line is not a data line.
  struct Case {
    Scripted answer;
    std::string expect;
  } cases[] = {
      {{401, {}, {{R"({"error":{"message":"bad key","code":401}})", 0}}, 0}, "HTTP 401: bad key"},
      {{502, {}, {{html, 0}}, 0}, "HTTP 502: " + html.substr(0, 500)},
      {{201, {}, {{"ok", 0}}, 0}, "HTTP 201: ok"},
      {{503, {}, {{"\xff\xfe", 0}}, 0}, "HTTP 503: "},
      {sse({R"({"error":{"message":"Rate limit"}})"}), "Rate limit"},
      {sse({R"({"error":"kaputt"})"}), R"({"error":"kaputt"})"},
      {sse({"{nicht json"}), "Stream-Chunk kein JSON (ungültig bei Byte 3): {nicht json"},
      {sse({""}), "Stream-Chunk kein JSON (ungültig bei Byte 1): "},
      {sse({R"({"choices":[{"delta":{"tool_calls":[{"index":100000000}]}}]})"}),
       "Stream abgebrochen: Tool-Call-Index 100000000 zu groß"},
      {Scripted{200, {}, {{"data: {}\n\xc3\x28\n", 0}}, 0}, "Stream abgebrochen: stream did not contain valid UTF-8"},
  };
  for (auto& c : cases) {
    // A new server for each row keeps an unused answer from reaching the next one.
    FakeLlm llm;
    llm.push(c.answer);
    std::atomic<bool> cancel{false};
    Call r = call(settings_for(llm.base()), json::object(), cancel);
    ASSERT_FALSE(r.res.ok()) << c.expect;
    EXPECT_EQ(r.res.error(), c.expect);
    EXPECT_EQ(r.res.error().find(KEY), std::string::npos);
  }
}

TEST(ChatClient, AnswersNestedAMillionDeepEndAsTextsNotCrashes) {
  // Two million brackets in a single value: code that recursed once per level would run out of
  // stack.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string usage = "{\"usage\":" + deep + "}";
  const std::string refused = "Stream-Chunk zu tief verschachtelt (mehr als 128 Ebenen): " + usage.substr(0, 500);
  // The second row's excerpt is 500 characters: 9 for {"usage":, 300 opening brackets and 200 - 9
  // = 191 closing ones. The third row nests 2 objects and 120 arrays, 122 levels, which stays
  // under the limit of 128 and must be accepted.
  struct Case {
    Scripted answer;
    std::string expect;  // empty: success
  } cases[] = {
      {sse({usage}), refused},
      {sse({"{\"usage\":" + std::string(300, '[') + std::string(300, ']') + "}"}),
       "Stream-Chunk zu tief verschachtelt (mehr als 128 Ebenen): {\"usage\":" + std::string(300, '[') +
           std::string(200 - 9, ']')},
      {sse({"{\"usage\":{\"a\":" + std::string(120, '[') + std::string(120, ']') + "}}"}), ""},
      // An error body that deep is more than the client reads of one: shown as its beginning.
      {{500, {}, {{"{\"error\":{\"message\":\"tief\",\"x\":" + deep + "}}", 0}}, 0},
       "HTTP 500: " + ("{\"error\":{\"message\":\"tief\",\"x\":" + deep).substr(0, 500)},
  };
  for (auto& c : cases) {
    FakeLlm llm;
    llm.push(c.answer);
    std::atomic<bool> cancel{false};
    Call r = call(settings_for(llm.base()), json::object(), cancel);
    if (c.expect.empty()) {
      ASSERT_TRUE(r.res.ok()) << r.res.error();
      ASSERT_TRUE(r.res->usage);
      // The value must survive intact: {"a": is 5 characters, the closing brace 1 and the brackets
      // 240.
      EXPECT_EQ(r.res->usage->dump().size(), 6u + 240);
    } else {
      ASSERT_FALSE(r.res.ok());
      EXPECT_EQ(r.res.error(), c.expect);
    }
  }
}

TEST(ChatClient, ConnectionFailureNamesTheAddress) {
  uint16_t port;
  {
    // The server lives just long enough to supply a port number. Once the block ends nothing
    // listens there, so the connection is refused at once instead of timing out.
    FakeLlm gone;
    port = gone.port();
  }
  std::atomic<bool> cancel{false};
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  Call c = call(settings_for(base), json::object(), cancel);
  ASSERT_FALSE(c.res.ok());
  EXPECT_EQ(c.res.error(), "Verbindung zu " + base + "/chat/completions: Verbindung abgelehnt");
}

// The host has to match as a whole: 127.0.0.1.example.com begins like a loopback address but is a
// foreign name. A scheme other than http or https is refused even for loopback.
TEST(ChatClient, KeyGoesOnlyToHttpsOrLoopback) {
  EXPECT_TRUE(key_may_go_to("https://openrouter.ai/api/v1/chat/completions"));
  EXPECT_TRUE(key_may_go_to("http://127.0.0.1:9/x"));
  EXPECT_TRUE(key_may_go_to("http://localhost:80/x"));
  EXPECT_TRUE(key_may_go_to("http://[::1]:80/x"));
  EXPECT_FALSE(key_may_go_to("http://example.com/x"));
  EXPECT_FALSE(key_may_go_to("http://127.0.0.1.example.com/x"));
  EXPECT_FALSE(key_may_go_to("http://user@10.0.0.1/x"));
  EXPECT_FALSE(key_may_go_to("ftp://127.0.0.1/x"));
  // Read as libcurl reads them: 87.0.0.1, a user part before the host, another loopback address.
  EXPECT_FALSE(key_may_go_to("http://0127.0.0.1/x"));
  EXPECT_FALSE(key_may_go_to("http://127.0.0.1:1@localhost:9/x"));
  EXPECT_FALSE(key_may_go_to("http://127.5.0.1/x"));
  // Refused before any connection is made.
  std::atomic<bool> cancel{false};
  // The .invalid domain is reserved and never resolves, so a client that tried to connect first
  // would report a different error from the one expected here.
  Call c = call(AiSettings{"m", KEY, "http://example.invalid/api"}, json::object(), cancel);
  ASSERT_FALSE(c.res.ok());
  EXPECT_EQ(c.res.error(),
            "Verbindung zu http://example.invalid/api/chat/completions: der API-Key wird nur über https:// oder über "
            "http:// an diesen Rechner (127.0.0.1, [::1] oder localhost) gesendet");
  // A line break inside the key would start a second header. The address is loopback, so the
  // address rule passes and the header check is what has to refuse.
  Call bad = call(AiSettings{"m", "a\r\nX-Evil: 1", "http://127.0.0.1:1"}, json::object(), cancel);
  ASSERT_FALSE(bad.res.ok());
  EXPECT_NE(bad.res.error().find("kein gültiger Header-Wert"), std::string::npos);
}

TEST(ChatClient, RedirectIsNotFollowed) {
  // Built before the answer is queued, since its address goes into the Location header. A 307
  // keeps method and body, so following it would hand the conversation to this second server.
  FakeLlm other;
  FakeLlm llm;
  llm.push(Scripted{307, {"Location: " + other.base() + "/chat/completions"}, {{"weiter", 0}}, 0});
  std::atomic<bool> cancel{false};
  Call c = call(settings_for(llm.base()), json::object(), cancel);
  ASSERT_FALSE(c.res.ok());
  EXPECT_EQ(c.res.error(), "HTTP 307: weiter");
  EXPECT_TRUE(other.received().empty());
}

TEST(ChatClient, StalledStreamEndsAtTheIdleLimit) {
  FakeLlm llm;
  Scripted s = sse({R"({"choices":[{"delta":{"content":"a"}}]})"}, false);
  // The silence of 4000 ms lies between the two limits passed below, 20000 and 1000, so only the
  // smaller one can end the stream. Text delivered before that stays delivered.
  s.hold_ms = 4000;
  llm.push(s);
  std::atomic<bool> cancel{false};
  Call c = call(settings_for(llm.base()), json::object(), cancel, ChatClientLimits{20'000, 1'000});
  ASSERT_FALSE(c.res.ok());
  EXPECT_EQ(c.res.error(), "Stream abgebrochen: Zeitlimit überschritten");
  EXPECT_EQ(c.pieces, std::vector<std::string>{"a"});
}

TEST(ChatClient, CancelIsSeenWhileTheServerIsSilent) {
  FakeLlm llm;
  Scripted s = sse({R"({"choices":[{"delta":{"content":"a"}}]})"}, false);
  s.hold_ms = 5000;
  llm.push(s);
  std::atomic<bool> cancel{false};
  // Cancelled once the first piece is in, while the server holds the rest back.
  std::promise<void> first_piece;
  // The wait is bounded, so the thread ends and join() returns even if no piece ever arrives.
  std::thread t([&cancel, seen = first_piece.get_future()] {
    seen.wait_for(std::chrono::seconds(10));
    cancel = true;
  });
  std::vector<std::string> pieces;
  auto t0 = std::chrono::steady_clock::now();
  // Calls the client directly because the sink of call() could not signal the other thread.
  auto res = stream_chat_completion(
      settings_for(llm.base()), json::object(),
      [&](std::string_view p) {
        // Checked before the piece is stored, so the promise is set once; a second set_value would
        // throw.
        if (pieces.empty()) first_piece.set_value();
        pieces.emplace_back(p);
      },
      cancel, ChatClientLimits{});
  auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before any ASSERT, which may leave the function early: destroying a joinable thread
  // terminates the program.
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Abgebrochen");
  EXPECT_EQ(pieces, std::vector<std::string>{"a"});
  // The server holds the line for 5000 ms, so returning in under 4000 proves that the flag was
  // noticed during the silence and not at the end of the stream.
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

TEST(ChatClient, ApiErrorMessage) {
  EXPECT_EQ(api_error_message(R"({"error":{"message":"x"}})"), "x");
  // A message that is not a string is ignored, and the body is shown as it came.
  EXPECT_EQ(api_error_message(R"({"error":{"message":5}})"), R"({"error":{"message":5}})");
  std::string umlauts(600, 'x');
  umlauts = std::string("ü") + umlauts;
  EXPECT_EQ(api_error_message(umlauts), umlauts.substr(0, 501));  // 500 characters, ü is two bytes
  EXPECT_EQ(chat_completions_url("https://h/api/v1/"), "https://h/api/v1/chat/completions");
}

}  // namespace
}  // namespace qb
