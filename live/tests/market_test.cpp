#include <gtest/gtest.h>

#include "common/text.h"
#include "live/market.h"

namespace {

TEST(LiveMarket, NormalFormsAndRefusals) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const std::string sym32(32, 'A'), sym33(33, 'A');
  const std::vector<std::pair<std::string, const char*>> cases = {
      {" binance/btcusdt ", "binance/BTCUSDT"},
      {"\xe2\x80\x83" "binance/ethbtc\t", "binance/ETHBTC"},  // em space
      {"Binance/BTCUSDT", nullptr},
      {"MT5/EURUSD", nullptr},
      {"mt5/eurusd", "mt5/eurusd"},
      {"mt5/EURUSD.r", "mt5/EURUSD.r"},
      {"mt5/XAUUSD#", "mt5/XAUUSD#"},
      {"mt5/US30-F", "mt5/US30-F"},
      {"mt5/.EURUSD", nullptr},
      {"mt5/", nullptr},
      {"mt5/" + sym32, nullptr},
      {"mt5/" + sym33, nullptr},
      {"mt5/EURUSD/M1", "mt5/EURUSD"},
      {"BTCUSDT", nullptr},
      {"binance/BTC USDT", nullptr},
      {"binance/BTC&x=1", nullptr},
  };
  for (auto& [in, out] : cases) {
    auto r = qb::parse_live_market(in);
    if (in == "mt5/" + sym32) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "mt5/" + sym32);
      continue;
    }
    if (out) {
      ASSERT_TRUE(r.ok()) << in << ": " << r.error();
      EXPECT_EQ(*r, out);
    } else {
      ASSERT_FALSE(r.ok()) << in;
      EXPECT_EQ(r.error(), "Markt `" + in + "`: binance/SYMBOL (Spot) oder mt5/SYMBOL");
    }
  }
  EXPECT_EQ(qb::parse_live_market(" x ").error(), "Markt ` x `: binance/SYMBOL (Spot) oder mt5/SYMBOL");
}

TEST(LiveMarket, UnicodeTrimStopsAtTheFirstNonSpaceAndKeepsBrokenBytes) {
  EXPECT_EQ(qb::trim_unicode("\xc2\xa0 a b \xe3\x80\x80"), "a b");
  EXPECT_EQ(qb::trim_unicode("\xff "), "\xff");
  EXPECT_EQ(qb::trim_unicode("   "), "");
  EXPECT_EQ(qb::utf8_prefix("äöü", 2), "äö");
}

}  // namespace
