// Desktop notifications against a notification server on a private session bus: the summary is
// plain text, the body is escaped only for a server that announces body-markup.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "data/tests/test_util.h"
#include "live/notify.h"
#include "live/tests/notify_bus.h"

namespace {

TEST(Notify, TheSummaryIsPlainAndTheBodyEscapedOnlyForAMarkupServer) {
  qb::test::TempDir tmp;
  const auto caps = tmp.dir / "caps";
  qb::test::write_file(caps, "body\nbody-markup\n");
  qbtest::NotifyBus bus;
  bus.start(tmp.dir / "calls.jsonl", caps);
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1), 0);

  const std::string body = "mt5/EURUSD 1m: <b>EMA</b> & 'x' \"y\"";
  struct Case {
    const char* caps;
    const char* shown_body;
  };
  const Case cases[] = {
      {"body\nbody-markup\n", "mt5/EURUSD 1m: &lt;b&gt;EMA&lt;/b&gt; &amp; &apos;x&apos; &quot;y&quot;"},
      {"body\n", "mt5/EURUSD 1m: <b>EMA</b> & 'x' \"y\""},
      {"body\nbody-hyperlinks\n", "mt5/EURUSD 1m: <b>EMA</b> & 'x' \"y\""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    qb::test::write_file(caps, c.caps);
    auto s = qb::show_notification("Watch: EMA>1 & <Kurs>", body);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), ++n);
    EXPECT_EQ(calls.back()["summary"], "Watch: EMA>1 & <Kurs>") << c.caps;
    EXPECT_EQ(calls.back()["body"], c.shown_body) << c.caps;
  }
}

}  // namespace
