#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Base64, StrictCanonicalDecoding) {
  EXPECT_EQ(*qb::base64_decode(""), "");
  EXPECT_EQ(*qb::base64_decode("e30="), "{}");
  EXPECT_EQ(*qb::base64_decode("YWI="), "ab");
  EXPECT_EQ(*qb::base64_decode("YQ=="), "a");
  EXPECT_EQ(*qb::base64_decode("YWJj"), "abc");
  for (std::string bad : {"e30", "e3=0", "YQ=a", "Y===", "e3!=", "YR==", "YWJ=", "e30=e30="})
    EXPECT_FALSE(qb::base64_decode(bad).ok()) << bad;
  const std::pair<std::string, std::string> messages[] = {
      {"YR==", "Base64-Text: ungültiges letztes Zeichen „R“ an Stelle 2"},
      {"abc", "Base64-Text mit ungültiger Länge 3 (kein Vielfaches von 4)"},
      {"e3!=", "Base64-Text: ungültiges Zeichen „!“ an Stelle 3"},
      {"e3 0", "Base64-Text: ungültiges Zeichen mit dem Code 32 an Stelle 3"},
      {"YQ=a", "Base64-Text: ungültiges Zeichen „a“ an Stelle 4"},
      {"Y===", "Invalid padding"},
  };
  for (const auto& [text, msg] : messages) EXPECT_EQ(qb::base64_decode(text).error(), msg) << text;
}

TEST(Base64, EncodedTextDecodesBack) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 37));
    auto back = qb::base64_decode(qb::base64_encode(bytes));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
