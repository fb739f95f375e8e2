// The chat against the real program with --serve and a fake chat-completions service on
// 127.0.0.1; the key goes through a real Secret Service (with_keyring.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <atomic>
#include <thread>

#include "ai/tests/fake_llm.h"
#include "app/db.h"
#include "app/tests/server_fixture.h"
#include "common/utf8.h"
#include "live/tests/fake_binance.h"
#include "sdk/sdk_text.h"

namespace {

using namespace qbtest;

// Only the presence of QB_KEYRING_SESSION counts; an empty value also passes as a session.
bool in_keyring_session() { return std::getenv("QB_KEYRING_SESSION") != nullptr; }

// Packs the calls into the delta of a single chunk. `index` numbers them from 0 in list order, and
// `arguments` is JSON text inside a string, hence args.dump() rather than the nested object.
std::string call_chunk(const std::vector<std::tuple<std::string, std::string, Json>>& calls) {
  Json tcs = Json::array();
  int i = 0;
  for (auto& [id, name, args] : calls)
    tcs.push_back({{"index", i++}, {"id", id}, {"function", {{"name", name}, {"arguments", args.dump()}}}});
  return Json{{"choices", Json::array({{{"delta", {{"tool_calls", tcs}}}}})}}.dump();
}
// Text may be spread over several chunks: "Ich ändere " and "die Strategie." are expected back as
// one message text, so blanks at the ends of a piece matter.
std::string text_chunk(const std::string& t) {
  return Json{{"choices", Json::array({{{"delta", {{"content", t}}}}})}}.dump();
}

// Every tool call of every assistant message has exactly one tool answer, and nothing else
// comes between an assistant message and its answers.
void expect_valid_history(const Json& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (m["role"] != "assistant" || !m.contains("tool_calls")) continue;
    std::map<std::string, int> answers;
    size_t j = i + 1;
    // Stops at the first message of another role, so an answer that comes later than that is not
    // counted and its call shows up below with 0 answers.
    for (; j < messages.size() && messages[j]["role"] == "tool"; ++j) answers[messages[j]["tool_call_id"]]++;
    for (const Json& c : m["tool_calls"]) EXPECT_EQ(answers[c["id"]], 1) << c.dump() << "\n" << messages.dump(1);
    // Looking up a missing id above inserts it with 0, so the sizes differ when an answer belongs
    // to no call of this message, or when two calls share an id.
    EXPECT_EQ(answers.size(), m["tool_calls"].size());
  }
}

// Starts the real program on a fresh data directory for each test and talks to it over the
// WebSocket. A test calls configure() first, queues the model's replies in llm_, and then sends
// the chat; one queued reply is used up per model request, so a turn with two rounds of tool calls
// needs three replies.
class ChatServer : public ServerFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, which matters because no program
    // has been started at this point.
    if (!in_keyring_session()) GTEST_SKIP() << "keine Schlüsselbund-Sitzung";
    root_ = qb::testing::temp_dir("chat-srv");
    // 24 * 200 = 4800 hourly bars from 2024-01-01 00:00 UTC; the start is in microseconds. Tests
    // rely on that length and on dates within it.
    write_wave(root_ / "data" / "csv" / "WAVE" / "1h", 1704067200000000LL, 24 * 200, 8, 0.004);
    // A derived fixture fills env_ in its constructor, which runs before SetUp, so its variables
    // reach the program on this first start.
    start_program(env_);
  }
  // The blanks around model and key are deliberate: other checks expect them trimmed to
  // "test/modell" and "sk-test-123". Without this call a chat is refused before it reaches the
  // model.
  void configure() {
    ok("settings_set", {{"model", " test/modell "}, {"base", llm_.base()}});
    ok("set_api_key", {{"key", "  sk-test-123  "}});
  }
  Json ctx() const { return request(std::string(qb::strategy_templates()[0].source)); }

  // Sends chat_send on channel `ch` and reads until its reply; the channel's messages in order.
  struct Sent {
    Json reply;
    // A copy taken when the reply arrived; later messages on the channel do not show up here.
    std::vector<Json> msgs;
  };
  // Only sends; nothing is read. Afterwards id_ is this request's id, so a caller that sends more
  // commands before reading the reply must save it first.
  void send_chat(const std::string& text, int ch, const Json& view = nullptr) {
    ws_->send({{"id", ++id_},
               {"cmd", "chat_send"},
               {"args", {{"text", text}, {"ctx", ctx()}, {"view", view}, {"ch", {{"__channel", ch}}}}}});
    pending_[id_] = ch;
  }
  Sent chat(const std::string& text, int ch, const Json& view = nullptr) {
    send_chat(text, ch, view);
    Sent s;
    s.reply = read_until(id_);
    // The channel's list is not emptied here, so a second chat on the same number would also
    // return the first one's messages. Tests therefore take a new number for each chat.
    s.msgs = channels_[ch];
    return s;
  }
  static std::vector<std::string> types(const std::vector<Json>& msgs) {
    std::vector<std::string> t;
    for (const Json& m : msgs) t.push_back(m["type"]);
    return t;
  }

  // The tool answers of the model's request `n` (0-based), by call id.
  std::map<std::string, std::string> tool_answers(size_t n) {
    std::map<std::string, std::string> out;
    auto got = llm_.received();
    // A function that returns a value cannot use ASSERT_*, so the failure is recorded and an empty
    // map returned instead of indexing past the end. Request 0 of a new chat holds no answers; the
    // answers to the calls in the first reply are in request 1, and later requests carry them
    // along.
    if (n >= got.size()) {
      ADD_FAILURE() << "keine Anfrage " << n;
      return out;
    }
    const Json body = Json::parse(got[n].body);
    for (const Json& m : body["messages"])
      if (m["role"] == "tool") out[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    return out;
  }
  static std::vector<Json> of_type(const std::vector<Json>& msgs, const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : msgs)
      if (m["type"] == type) out.push_back(m);
    return out;
  }

  // Extra environment variables for the program; empty unless a derived fixture sets them. A test
  // that restarts the program passes them again.
  std::vector<std::pair<std::string, std::string>> env_;
  // Both the replies to come and the requests received live here, numbered over the whole test and
  // not per chat.
  FakeLlm llm_;
  std::map<int, int> pending_;
};

TEST_F(ChatServer, SettingsAndKeyNeverReachThePage) {
  ok("set_api_key", {{"key", "   "}});  // also when no key is stored
  // With nothing stored, base shows the default address, and ready is false because key and model
  // are missing.
  Json s = ok("settings_get");
  EXPECT_EQ(s, (Json{{"base", "https://openrouter.ai/api/v1"}, {"hasKey", false}, {"keyring", ""}, {"model", ""},
                     {"ready", false}}));
  // Key and model are both missing here, and the key's message wins, so the key is checked first.
  // The refusal is in the reply; the channel stays empty.
  Sent none = chat("Hallo", 1);
  EXPECT_EQ(none.reply["err"], "Kein API-Key: Einstellungen (Zahnrad) öffnen");
  EXPECT_TRUE(none.msgs.empty());

  ok("set_api_key", {{"key", " sk-geheim "}});
  // A blank base is stored as an empty string and no longer shows the default. It does not hold
  // back ready: further down, an empty base with a model and a key gives ready true.
  ok("settings_set", {{"model", "  "}, {"base", "   "}});
  s = ok("settings_get");
  EXPECT_EQ(s, (Json{{"base", ""}, {"hasKey", true}, {"keyring", ""}, {"model", ""}, {"ready", false}}));
  EXPECT_EQ(s.dump().find("geheim"), std::string::npos);
  // Model, base and key in one call (the dialog's Speichern); a blank key keeps the stored one.
  ok("settings_set", {{"model", " m/eins "}, {"base", ""}, {"key", " sk-zusammen "}});
  s = ok("settings_get");
  EXPECT_EQ(s, (Json{{"base", ""}, {"hasKey", true}, {"keyring", ""}, {"model", "m/eins"}, {"ready", true}}));
  // Blank fields differ in effect: the blank model clears "m/eins", which the next chat's error
  // shows, while the blank key leaves the stored one alone.
  ok("settings_set", {{"model", "  "}, {"base", "   "}, {"key", "  "}});
  EXPECT_EQ(ok("settings_get")["hasKey"], true);
  Sent no_model = chat("Hallo", 2);
  EXPECT_EQ(no_model.reply["err"], "Kein Modell gewählt: Einstellungen (Zahnrad) öffnen");
  EXPECT_TRUE(no_model.msgs.empty());
  // Refused chats leave no user message behind in the history.
  EXPECT_EQ(ok("chat_get"), (Json{{"messages", Json::array()}, {"pending", nullptr}}));

  configure();
  EXPECT_EQ(ok("settings_get")["ready"], true);
  EXPECT_EQ(ok("settings_get")["model"], "test/modell");
  // A base the key would never be sent to is refused when it is saved, and nothing is stored.
  for (const std::string bad : {"http://0127.0.0.1:9/v1", "http://127.0.0.1:1@example.com/v1", "http://example.com/v1"})
    EXPECT_EQ(fail("settings_set", {{"model", "anders"}, {"base", " " + bad + " "}}),
              "Verbindung zu " + bad + "/chat/completions: der API-Key wird nur über https:// oder über http:// an "
              "diesen Rechner (127.0.0.1, [::1] oder localhost) gesendet");
  EXPECT_EQ(ok("settings_get")["base"], llm_.base());
  EXPECT_EQ(ok("settings_get")["model"], "test/modell");
  llm_.push(sse({text_chunk("Hallo zurück.")}));
  Sent hello = chat("Hallo", 3);
  EXPECT_TRUE(hello.reply["ok"].is_null()) << hello.reply.dump();
  auto got = llm_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer sk-test-123");  // stored trimmed
  // The program appends /chat/completions to the stored base, which already ends in /api/v1.
  EXPECT_EQ(got[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(Json::parse(got[0].body)["model"], "test/modell");

  EXPECT_EQ(ok("report_list"), Json::array());
  // Deleting an id or a term that does not exist is no error; the reply is null as usual.
  EXPECT_TRUE(ok("report_delete", {{"id", 5}}).is_null());
  EXPECT_TRUE(ok("glossary_delete", {{"term", "nie"}}).is_null());
}

// One turn with three model requests: text plus strategy_write, then three calls in a single
// reply, then the closing text. The replies must be queued in that order.
TEST_F(ChatServer, ModelEditsBacktestsMovesAndDraws) {
  configure();
  // The user's own run of another template is current before the chat.
  ASSERT_TRUE(ok("run", {{"req", request(std::string(qb::strategy_templates()[1].source))}}).is_object());

  // The appended comment line leaves the strategy runnable but makes its text differ from the
  // template, so the check on the "strategy" message cannot pass with the old source.
  std::string changed = std::string(qb::strategy_templates()[0].source) + "\n// vom Assistenten geändert\n";
  llm_.push(sse({text_chunk("Ich ändere "), text_chunk("die Strategie."),
                 call_chunk({{"c1", "strategy_write", {{"name", "ema_cross.rs"}, {"src", changed}}}})}));
  llm_.push(sse({call_chunk({{"c2", "backtest_run", Json::object()},
                             {"c3", "chart_set", {{"show", "1M"}}},
                             {"c4", "draw",
                              {{"group", "zonen"},
                               {"shapes", Json::array({{{"type", "zone"}, {"from", "2024-06-01"}, {"to", "2024-06-05"},
                                                        {"price", 105}, {"price2", 100}, {"text", "Zone"}}})}}}})}));
  // The last chunk carries usage with an empty choices array, so the reader must cope with a chunk
  // that has no delta.
  llm_.push(sse({text_chunk("Fertig."), R"({"choices":[],"usage":{"total_tokens":42,"cost":0.001}})"}));
  // The view is in seconds, unlike the microseconds of the candle files: 1704153600 - 1704067200 =
  // 86400, one day. The system message must name exactly that day.
  Sent s = chat("Ändere die Strategie und teste sie", 7, Json{{"from", 1704067200}, {"to", 1704153600}, {"cursor", nullptr}});
  ASSERT_TRUE(s.reply.contains("ok")) << s.reply.dump();

  // Deltas, tool steps and usage are left out, because only the order of the effects on the page
  // is fixed here: the new source must be there before its run, chart and drawing.
  std::vector<std::string> order;
  for (const std::string& t : types(s.msgs))
    if (t == "strategy" || t == "ran" || t == "chart" || t == "draw") order.push_back(t);
  EXPECT_EQ(order, (std::vector<std::string>{"strategy", "ran", "chart", "draw"}));
  EXPECT_EQ(types(s.msgs).front(), "delta");
  EXPECT_EQ(types(s.msgs).back(), "done");
  for (const Json& m : s.msgs) {
    if (m["type"] == "strategy") {
      EXPECT_EQ(m["src"], changed);
    }
    if (m["type"] == "ran") {
      EXPECT_EQ(m["preview"], false);
      EXPECT_TRUE(m["summary"].is_object());
    }
    if (m["type"] == "chart") {
      EXPECT_EQ(m["req"]["dataset"], "csv/WAVE/1h");
      EXPECT_TRUE(m["view"].is_object());
    }
    if (m["type"] == "draw") {
      EXPECT_EQ(m["count"], 1);
    }
    if (m["type"] == "usage") {
      EXPECT_EQ(m["usage"]["total_tokens"], 42);
    }
    if (m["type"] == "tool") {
      // The cut is at 400 characters, not bytes. A UTF-8 character takes up to 4 bytes, so up to
      // 1600 bytes are allowed.
      EXPECT_LE(m["out"].get<std::string>().size(), 400u * 4);
    }
  }

  // The model saw its tool answers: the run's text, the chart switch and the drawing count.
  auto got = llm_.received();
  ASSERT_EQ(got.size(), 3u);
  // The third request repeats the whole conversation, so it holds the answers to all four calls.
  Json last = Json::parse(got[2].body)["messages"];
  expect_valid_history(last);
  std::string answers;
  for (const Json& m : last)
    if (m["role"] == "tool") answers += m["content"].get<std::string>() + "\n";
  EXPECT_NE(answers.find("Trades "), std::string::npos) << answers;
  EXPECT_NE(answers.find("Chart umgestellt: csv/WAVE/1h"), std::string::npos) << answers;
  std::string system = Json::parse(got[0].body)["messages"][0].dump();
  EXPECT_NE(system.find("Sichtbar im Chart: 2024-01-01 00:00 bis 2024-01-02 00:00 UTC."), std::string::npos);

  // The chat's backtest is the current run now, and the drawing is on the run's dataset.
  ASSERT_TRUE(ok("save_run").is_number_integer());
  // save_run stores whatever run is current. The name comes from strategy_write, so this row shows
  // that the chat's run replaced the one the user made at the start.
  EXPECT_EQ(ok("list_runs")[0]["strategy"], "ema_cross.rs");
  // Both commands return the number of drawings present afterwards: 0 after clearing, and 1 once
  // the undo has brought the zone back.
  EXPECT_EQ(ok("ai_draw_clear"), 0);
  EXPECT_EQ(ok("ai_draw_undo"), 1);

  Json shown = ok("chat_get");
  // Four entries: the user's text, the reply with strategy_write, the reply with three calls, and
  // the closing text. Tool answers get no entry of their own; the calls are listed by name under
  // "tools".
  ASSERT_EQ(shown["messages"].size(), 4u) << shown.dump(1);
  EXPECT_EQ(shown["messages"][1]["text"], "Ich ändere die Strategie.");
  EXPECT_EQ(shown["messages"][2]["tools"], (Json{"backtest_run", "chart_set", "draw"}));
  EXPECT_EQ(shown["messages"][3]["text"], "Fertig.");
}

// ask_user ends the turn with its call still open, and the user's next text becomes that call's
// answer. The second call, q2, must have its own answer by then, or the next request would hold an
// unanswered call.
TEST_F(ChatServer, QuestionWithTwoOpenCallsThenAnswer) {
  configure();
  Json questions = Json::array({{{"term", "Zeitraum"},
                                 {"question", "Welchen Zeitraum soll ich testen?"},
                                 {"options", Json::array({{{"label", "2024"}, {"detail", "ganzes Jahr"}}})},
                                 {"recommended", 0}}});
  llm_.push(sse({call_chunk({{"q1", "ask_user", {{"questions", questions}}}, {"q2", "chart_state", Json::object()}})}));
  Sent asked = chat("Teste bitte", 1);
  ASSERT_FALSE(asked.msgs.empty());
  // A turn that waits for the user closes with "ask" in place of "done", and the questions are
  // passed on unchanged.
  EXPECT_EQ(asked.msgs.back(), (Json{{"type", "ask"}, {"questions", questions}}));
  EXPECT_EQ(ok("chat_get")["pending"], questions);

  llm_.push(sse({call_chunk({{"g1", "glossary_set",
                              {{"term", "FVG"}, {"definition", "Lücke zwischen drei Kerzen"}, {"call", "fvg()"},
                               {"source", "user"}}}})}));
  llm_.push(sse({text_chunk("Gespeichert.")}));
  Sent answered = chat("2024", 2);
  EXPECT_EQ(answered.msgs.back()["type"], "done");
  auto got = llm_.received();
  // One request led to the question, one carried the user's answer, and one followed glossary_set.
  ASSERT_EQ(got.size(), 3u);
  Json next = Json::parse(got[1].body)["messages"];
  expect_valid_history(next);
  int users = 0;
  for (const Json& m : next) users += m["role"] == "user";
  EXPECT_EQ(users, 1);  // the answer is the question's tool answer, no new user message
  // q1 was called before q2, yet its answer stands last: chart_state was answered during the first
  // turn, the question not until the user wrote.
  EXPECT_EQ(next.back(), (Json{{"role", "tool"}, {"tool_call_id", "q1"}, {"content", "2024"}}));

  Json shown = ok("chat_get");
  EXPECT_TRUE(shown["pending"].is_null());
  // The page still shows the answer as a user message, although the model got it as a tool answer.
  EXPECT_EQ(shown["messages"][2], (Json{{"role", "user"}, {"text", "2024"}}));
  EXPECT_EQ(ok("glossary_list"), (Json{{"FVG", "Lücke zwischen drei Kerzen", "fvg()", "user"}}));
  // Stored as "FVG" and deleted as "fvg": glossary terms match without regard to case.
  ok("glossary_delete", {{"term", "fvg"}});
  EXPECT_EQ(ok("glossary_list"), Json::array());
}

TEST_F(ChatServer, CancelMidStreamBusyAndRestart) {
  configure();
  Scripted slow = sse({text_chunk("Ich denke "), text_chunk("lange nach.")});
  // The pause before the second piece keeps the turn open long enough for the two refusals and the
  // cancel below. A much shorter one would let the turn finish first.
  slow.pieces[1].pause_ms = 4000;
  llm_.push(slow);
  send_chat("Erste Frage", 1);
  // id_ moves on with each command sent below, so the first chat's id is kept for reading its
  // reply at the end.
  const int first = id_;
  // Wait for the first piece, then a second turn is refused and the first is cancelled.
  while (channels_[1].empty()) {
    auto f = ws_->read(std::chrono::seconds(30));
    ASSERT_TRUE(f);
    Json j = f->json();
    ASSERT_TRUE(j.contains("ch")) << j.dump();
    channels_[j["ch"].get<int>()].push_back(j["msg"]);
  }
  send_chat("Zweite Frage", 2);
  EXPECT_EQ(read_until(id_)["err"], "Der Chat arbeitet noch");
  ws_->send({{"id", ++id_}, {"cmd", "chat_reset"}, {"args", Json::object()}});
  EXPECT_EQ(read_until(id_)["err"], "Der Chat arbeitet noch");
  ws_->send({{"id", ++id_}, {"cmd", "chat_cancel"}, {"args", Json::object()}});
  EXPECT_TRUE(read_until(id_)["ok"].is_null());
  // A cancelled turn is not a failure: its reply has "ok", and the page learns of the cancel from
  // the note on "done".
  Json reply = read_until(first);
  EXPECT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(channels_[1].back(), (Json{{"type", "done"}, {"note", "Abgebrochen."}}));
  // The refused second chat sent nothing on its own channel.
  EXPECT_TRUE(channels_[2].empty());

  // A restart restores the stored chat with the user's message.
  prog_.stop();
  start_program();
  Json shown = ok("chat_get");
  ASSERT_GE(shown["messages"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["messages"][0], (Json{{"role", "user"}, {"text", "Erste Frage"}}));

  // An early cancel does not stop the next turn; a reset starts a new chat.
  ok("chat_cancel");
  llm_.push(sse({text_chunk("Antwort.")}));
  Sent next = chat("Noch da?", 3);
  EXPECT_EQ(next.msgs.back(), (Json{{"type", "done"}}));
  // Three messages: "Erste Frage", "Noch da?" and "Antwort.". The piece "Ich denke " that had
  // arrived before the cancel is not kept as an answer.
  EXPECT_EQ(ok("chat_get")["messages"].size(), 3u);
  EXPECT_TRUE(ok("chat_reset").is_null());
  EXPECT_EQ(ok("chat_get")["messages"], Json::array());
}

}  // namespace

namespace {

TEST_F(ChatServer, FrequencyReportStoredListedAndRefreshed) {
  configure();
  // The title is blank and ctx is a bare string from the model on purpose. The stored query must
  // carry a ctx made by the program instead: the chat's dataset, with empty source and inputs.
  Json args{{"title", "   "},
            {"when", Json::array({{{"type", "streak"}, {"dir", "red"}, {"n", 2}}})},
            {"then", {{"type", "next"}, {"dir", "green"}}},
            {"ctx", "vom Modell"}};
  llm_.push(sse({call_chunk({{"f1", "freq_report", args}})}));
  llm_.push(sse({text_chunk("Gezählt.")}));
  Sent s = chat("Wie oft folgt auf zwei rote Tage ein grüner?", 1);
  // Points into s.msgs, so it and the references taken from it below are valid only while s lives.
  const Json* card = nullptr;
  for (const Json& m : s.msgs)
    if (m["type"] == "freq") card = &m;
  ASSERT_NE(card, nullptr) << Json(s.msgs).dump();
  const Json& rep = (*card)["report"];
  EXPECT_EQ(rep["title"], "Häufigkeit");  // a blank title is stored as the default
  // The card is sent with saved 0, while the row in report_list has a real time.
  EXPECT_EQ(rep["saved"], 0);
  EXPECT_TRUE(rep["id"].is_number_integer());
  EXPECT_EQ(rep["query"]["ctx"]["src"], "");
  EXPECT_EQ(rep["query"]["ctx"]["inputs"], Json::array());
  EXPECT_EQ(rep["query"]["ctx"]["dataset"], "csv/WAVE/1h");
  std::string answer = Json::parse(llm_.received()[1].body)["messages"].back()["content"];
  EXPECT_EQ(answer.rfind("„   “: ", 0), 0u) << answer;  // the tool's own text quotes the title as given

  Json list = ok("report_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0]["saved"].get<int64_t>(), 0);
  EXPECT_EQ(list[0]["result"], rep["result"]);
  Json fresh = ok("report_refresh", {{"id", rep["id"]}});
  // The candles have not changed since, so counting again must give the same result.
  EXPECT_EQ(fresh, rep["result"]);
  EXPECT_EQ(fail("report_refresh", {{"id", 999}}), "Query returned no rows");
  ok("report_delete", {{"id", rep["id"]}});
  EXPECT_EQ(ok("report_list"), Json::array());
}

}  // namespace

namespace {

// The chat with paper accounts: the market's prices come from a fake Binance host on 127.0.0.1.
class ChatPaperServer : public ChatServer {
 protected:
  // Members are constructed before the constructor's body runs, so binance_ can already name its
  // addresses here, and SetUp later hands them to the program.
  ChatPaperServer() {
    env_ = {{"QB_BINANCE_REST_BASE", binance_.rest_base()}, {"QB_BINANCE_WS_BASE", binance_.ws_base()}};
  }
  // Flat candles at 100 up to the current minute, so the feed has a fresh price when it starts.
  void prices() {
    const int64_t minute = 60'000;
    // Integer division followed by multiplication drops the part minute: 125,000 / 60,000 = 2, and
    // 2 * 60,000 = 120,000.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() / minute * minute;
    // 31 one-minute candles, oldest first; i = 0 is the current minute. Call this before the chat
    // that makes the program look for a price.
    for (int i = 30; i >= 0; --i) binance_.put({now - i * minute, 100, 100.5, 99.5, 100, 1});
  }
  FakeBinance binance_;
};

TEST_F(ChatPaperServer, OrderCardOnTheStreamApprovedRejectedAndTheAccountText) {
  configure();
  prices();
  const std::string reason = "Ausbruch über das Hoch der letzten Stunde";
  llm_.push(sse({call_chunk({{"o1", "order_propose",
                              {{"market", "binance/btcusdt"}, {"side", "long"}, {"sl", 95}, {"reason", reason}}}})}));
  llm_.push(sse({text_chunk("Die Karte steht zur Freigabe bereit.")}));
  Sent s = chat("Schlag mir eine Paper-Order vor", 1);
  ASSERT_TRUE(s.reply.contains("ok")) << s.reply.dump();
  auto cards = of_type(s.msgs, "order_card");
  ASSERT_EQ(cards.size(), 1u) << Json(s.msgs).dump();
  // The card is copied out because cards is assigned again for the second proposal.
  const Json card = cards[0]["card"];
  EXPECT_EQ(card["id"], 1);
  EXPECT_EQ(card["accountName"], "Paper 1");  // the first proposal made the account
  EXPECT_EQ(card["market"], "binance/BTCUSDT");
  EXPECT_EQ(card["side"], "long");
  EXPECT_EQ(card["type"], "market");
  // No size was proposed, so it follows from the risk: the stop at 95 is 5 below the price of 100,
  // and 200 * 5 = 1000 is 1 % of an equity of 100,000.
  EXPECT_EQ(card["qty"], 200.0);
  EXPECT_EQ(card["px"], 100.0);
  EXPECT_EQ(card["riskPct"], 1.0);
  EXPECT_EQ(card["ttl"], 180);
  EXPECT_EQ(card["notice"], 1);
  EXPECT_EQ(card["reason"], reason);
  const std::string answer = tool_answers(1)["o1"];
  EXPECT_EQ(answer.rfind("Karte 1 angezeigt (Risiko 1.00 % der Paper-Equity, R null). Der Nutzer prüft", 0), 0u)
      << answer;
  // The card comes before the tool step that made it, and the turn ends with done.
  const auto kinds = types(s.msgs);
  // Gives the position of the first message of a type. A missing type gives kinds.size(), so the
  // comparison below fails if there is no order_card.
  const auto at = [&](const char* t) { return std::find(kinds.begin(), kinds.end(), t) - kinds.begin(); };
  EXPECT_LT(at("order_card"), at("tool"));
  EXPECT_EQ(kinds.back(), "done");

  // An approval without the confirmed notice is refused but does not use up the card, as the next
  // approval of the same id succeeds.
  EXPECT_EQ(fail("card_approve", {{"id", 1}, {"notice", 0}, {"edit", {{"qty", 200}}}}),
            "Bitte zuerst den Hinweis auf der Karte bestätigen");
  EXPECT_TRUE(ok("card_approve", {{"id", 1}, {"notice", 1},
                                  {"edit", {{"qty", 150}, {"price", nullptr}, {"sl", 96}, {"tp", nullptr}}}})
                  .is_null());
  // An approval counts once; a repeat must not place a second order, and the journal below has a
  // single row.
  EXPECT_EQ(fail("card_approve", {{"id", 1}, {"notice", 1}, {"edit", {{"qty", 150}}}}),
            "Karte abgelaufen oder schon erledigt");
  Json accounts = ok("paper_list");
  ASSERT_EQ(accounts.size(), 1u);
  const int64_t account = accounts[0]["id"];
  Json journal = ok("paper_journal", {{"id", account}});
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["qty"], 150.0);  // the user's change
  EXPECT_EQ(journal[0]["note"], reason);
  EXPECT_EQ(journal[0]["notice"], 1);

  // A second card, short with its own size, rejected: it can no longer be approved.
  llm_.push(sse({call_chunk({{"o2", "order_propose",
                              {{"side", "sell"}, {"market", "binance/BTCUSDT"}, {"sl", 104}, {"qty", 2},
                               {"reason", "Abprall am Widerstand"}}}})}));
  llm_.push(sse({text_chunk("Noch eine.")}));
  Sent second = chat("Und short?", 2);
  // "sell" is accepted as a word for short, and a size given in the proposal is kept instead of
  // being worked out from the risk.
  cards = of_type(second.msgs, "order_card");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["card"]["id"], 2);
  EXPECT_EQ(cards[0]["card"]["side"], "short");
  EXPECT_EQ(cards[0]["card"]["qty"], 2.0);
  EXPECT_TRUE(ok("card_reject", {{"id", 2}}).is_null());
  EXPECT_EQ(fail("card_approve", {{"id", 2}, {"notice", 1}, {"edit", {{"qty", 2}, {"sl", 104}}}}),
            "Karte abgelaufen oder schon erledigt");
  // Still the one row of the first card: neither the rejection nor the late approval wrote to the
  // journal.
  EXPECT_EQ(ok("paper_journal", {{"id", account}}).size(), 1u);

  // A refused proposal: no card, the failure goes to the model.
  llm_.push(sse({call_chunk({{"o3", "order_propose", {{"side", "long"}, {"market", "binance/BTCUSDT"},
                                                      {"reason", "ohne Stop"}}}})}));
  llm_.push(sse({call_chunk({{"p1", "paper_account", Json::object()}})}));
  llm_.push(sse({text_chunk("So steht das Konto.")}));
  Sent third = chat("Ohne Stop? Und wie steht das Konto?", 3);
  EXPECT_TRUE(of_type(third.msgs, "order_card").empty());
  // The third chat made three requests, so counting from the end finds them whatever came before:
  // n - 2 holds the answer to order_propose, n - 1 the one to paper_account.
  const size_t n = llm_.received().size();
  EXPECT_EQ(tool_answers(n - 2)["o3"], "Fehler: Jede Karte braucht einen Stop");
  const std::string text = tool_answers(n - 1)["p1"];
  EXPECT_EQ(text.rfind("Konto 1 „Paper 1“: Equity ", 0), 0u) << text;
  EXPECT_NE(text.find("\n- binance/BTCUSDT: Position "), std::string::npos) << text;
  // The journal line shows the order as approved, with stop 96 and size 150, not the card's first
  // values of 95 and 200. The price is null because it is a market order.
  EXPECT_NE(text.find(R"( binance/BTCUSDT {"action":1,"otype":0,"price":null,"sl":96.0,"tp":null} qty 150 )" + reason +
                      "\n"),
            std::string::npos)
      << text;
}

TEST_F(ChatPaperServer, WatchProposalsValidAndInvalidAndSavedFromTheCard) {
  configure();
  const Json proposal = {{"name", "ETH über 3000"},
                         {"market", " binance/ethusdt "},
                         {"note", "Ausbruch prüfen"},
                         {"ai", true},
                         {"conds", Json::array({{{"a", "close"}, {"op", "cross_up"}, {"b", 3000}}})}};
  Json bad = proposal;
  bad["tf"] = "1d";
  Json no_market = proposal;
  no_market.erase("market");  // the chat's dataset is no live market
  // Four calls in one reply, of which only w1 is valid. The other three fail with their own text
  // and must not stop the valid one from showing its card.
  llm_.push(sse({call_chunk({{"w1", "watch_propose", proposal}, {"w2", "watch_propose", bad},
                             {"w3", "watch_propose", no_market}, {"w4", "watch_propose", Json::array()}})}));
  llm_.push(sse({text_chunk("Eine Watch zum Anlegen.")}));
  Sent s = chat("Sag mir, wenn ETH über 3000 geht", 1);
  auto watches = of_type(s.msgs, "watch_card");
  ASSERT_EQ(watches.size(), 1u) << Json(s.msgs).dump();
  Json expected = proposal;
  expected["market"] = "binance/ETHUSDT";
  // The proposal names no timeframe and gets 1h; its market comes back trimmed and in upper case.
  // Everything else is passed through unchanged.
  expected["tf"] = "1h";
  EXPECT_EQ(watches[0]["watch"], expected);
  auto answers = tool_answers(1);
  EXPECT_EQ(answers["w1"], "Watch-Karte angezeigt; der Nutzer legt sie selbst an. Sie läuft nur, solange die App offen ist.");
  EXPECT_EQ(answers["w2"], "Fehler: Watch-Timeframe: 1m bis 4h in ganzen Minuten");
  EXPECT_EQ(answers["w3"], "Fehler: Markt `csv/WAVE/1h`: binance/SYMBOL (Spot) oder mt5/SYMBOL");
  EXPECT_EQ(answers["w4"], "Fehler: Watch: Objekt erwartet");
  EXPECT_EQ(ok("watch_list"), Json::array());  // a proposal stores nothing

  // The card's definition is saved just as it came, so what the program shows must also be valid
  // input for watch_save.
  const int64_t id = ok("watch_save", {{"def", watches[0]["watch"]}}).get<int64_t>();
  Json list = ok("watch_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["def"], expected);
}

// Counts characters by stepping over whole UTF-8 sequences: "für" has 4 bytes and gives 3. The
// minimum step of 1 keeps the loop moving if a sequence length of 0 is reported.
size_t scalar_count(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, qb::utf8_sequence_length(s, i));
  return n;
}

TEST_F(ChatServer, ToolOutputIsCutForThePageAndTheStepLimitEndsTheTurn) {
  configure();
  llm_.push(sse({call_chunk({{"c1", "concept_list", {{"query", ""}}}})}));
  llm_.push(sse({text_chunk("Das sind die Konzepte.")}));
  Sent s = chat("Welche Konzepte kennst du?", 1);
  auto tools = of_type(s.msgs, "tool");
  ASSERT_EQ(tools.size(), 1u);
  const std::string full = tool_answers(1)["c1"];
  const std::string out = tools[0]["out"];
  // The answer must be longer than the limit, or the checks below would say nothing about the cut.
  ASSERT_GT(scalar_count(full), 400u);
  EXPECT_EQ(scalar_count(out), 400u);
  EXPECT_GT(out.size(), 400u) << "the first 400 characters hold a character of several bytes";
  // The page's text is an exact beginning of the model's, so the cut adds no mark and splits no
  // character.
  EXPECT_EQ(full.substr(0, out.size()), out);  // the model gets the whole answer

  // A model that never stops calling tools: 40 requests, then the note.
  llm_.set_default(sse({call_chunk({{"s", "chart_state", Json::object()}})}));
  // The first chat has already made requests, so only the difference belongs to this turn.
  const size_t before = llm_.received().size();
  Sent loop = chat("Mach weiter", 2);
  EXPECT_EQ(llm_.received().size() - before, 40u);
  EXPECT_EQ(loop.msgs.back(), (Json{{"type", "done"}, {"note", "Schrittlimit (40) erreicht; „weiter“ setzt fort."}}));
  EXPECT_EQ(of_type(loop.msgs, "tool").size(), 40u);
}

TEST_F(ChatServer, AFailedStoreStillClosesTheTurnAndKeepsTheChat) {
  configure();
  {
    // The test opens the running program's own database file. The trigger makes inserts into chats
    // fail with a known text, and the inner block closes this connection before the chat starts.
    auto db = qb::Db::open(root_ / "data" / "app.sqlite");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec_batch("CREATE TRIGGER no_store BEFORE INSERT ON chats BEGIN "
                               "SELECT RAISE(ABORT, 'Datenträger voll'); END;")
                    .ok());
  }
  Json questions = Json::array({{{"term", "Markt"}, {"question", "Welcher Markt?"}, {"options", Json::array({{{"label", "WAVE"}}})}}});
  llm_.push(sse({text_chunk("Kurz gefragt:"), call_chunk({{"q1", "ask_user", {{"questions", questions}}}})}));
  Sent asked = chat("Teste eine Strategie", 1);
  // The failure comes in the reply, after the channel has had its regular closing message. The
  // page thus gets both the question and the error.
  EXPECT_EQ(asked.reply["err"], "Chat nicht gespeichert: Datenträger voll");
  ASSERT_FALSE(asked.msgs.empty());
  EXPECT_EQ(asked.msgs.back(), (Json{{"type", "ask"}, {"questions", questions}}));  // still answerable
  Json shown = ok("chat_get");
  ASSERT_EQ(shown["messages"].size(), 2u) << shown.dump();  // kept in memory
  EXPECT_EQ(shown["pending"], questions);

  {
    auto db = qb::Db::open(root_ / "data" / "app.sqlite");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec_batch("DROP TRIGGER no_store;").ok());
  }
  llm_.push(sse({text_chunk("Gut, WAVE.")}));
  Sent answered = chat("WAVE", 2);
  EXPECT_TRUE(answered.reply.contains("ok")) << answered.reply.dump();
  EXPECT_EQ(answered.msgs.back(), (Json{{"type", "done"}}));
  // The next store wrote both turns.
  prog_.stop();
  start_program(env_);
  shown = ok("chat_get");
  // The question, the assistant's "Kurz gefragt:", the answer and the closing text. The first two
  // could not be stored in their own turn, so a store must write the whole chat and not just the
  // newest turn.
  ASSERT_EQ(shown["messages"].size(), 4u) << shown.dump();
  EXPECT_EQ(shown["messages"][0]["text"], "Teste eine Strategie");
  EXPECT_EQ(shown["messages"][2]["text"], "WAVE");
  EXPECT_EQ(shown["messages"][3]["text"], "Gut, WAVE.");
}

TEST_F(ChatServer, TheChatsBacktestIsDescribedWhileOtherRunsBecomeCurrent) {
  configure();
  // Another dataset of other length, which the user's own runs use meanwhile.
  write_wave(root_ / "data" / "csv" / "SHORT" / "1h", 1704067200000000LL, 24 * 50, 3);
  const std::string other_src(qb::strategy_templates()[1].source);
  ASSERT_TRUE(ok("run", {{"req", request(other_src, "csv/SHORT/1h")}}).is_object());

  // The program prints its address with port and token. The matches point into prog_.line, so that
  // string must not change while m is in use.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")));
  const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // A second connection plays the user, so its commands and replies do not mix with the chat's on
  // ws_.
  auto other = WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
  ASSERT_TRUE(other);

  llm_.push(sse({call_chunk({{"b1", "backtest_run", Json::object()}})}));
  llm_.push(sse({text_chunk("Getestet.")}));
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  // Sends one run at a time and waits for its reply, so runs keep becoming current while the chat
  // works. It ends on the stop flag, on a failed read or reply, or after 300 runs.
  std::thread user([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      other->send({{"id", 1000 + i}, {"cmd", "run"}, {"args", {{"req", request(other_src, "csv/SHORT/1h")}}}});
      auto f = other->read(std::chrono::seconds(60));
      if (!f || !f->json().contains("ok")) break;
      ++runs;
    }
  });
  Sent s = chat("Teste die Strategie", 1);
  stop = true;
  // Joined before the next ASSERT: leaving the test early with a joinable thread would end the
  // whole process.
  user.join();
  ASSERT_TRUE(s.reply.contains("ok")) << s.reply.dump();
  // Without at least one finished run by the user, the test would not have tried the case it is
  // for.
  EXPECT_GT(runs.load(), 0);
  const std::string answer = tool_answers(1)["b1"];
  EXPECT_EQ(answer.rfind("Trades ", 0), 0u) << answer;
  EXPECT_NE(answer.find(", Bars 4800\n"), std::string::npos) << answer;  // the chat's dataset, not SHORT's 1200
  auto ran = of_type(s.msgs, "ran");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0]["preview"], false);
}

}  // namespace
