/*
 * Checks how system errors become German text. os_error_message gives the bare text, os_error_text
 * appends the number, and both also take a std::error_code. Numbers without a German text fall
 * back to strerror, and codes of a foreign category keep their own message.
 */
#include "common/os_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>

namespace qb {
namespace {

TEST(OsError, GermanTextsForCommonNumbers) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "Datei oder Verzeichnis nicht gefunden"},
      {EACCES, "Zugriff verweigert"},
      {EPERM, "Zugriff verweigert"},
      {ENOSPC, "Kein Speicherplatz mehr auf dem Gerät"},
      {EISDIR, "Ist ein Verzeichnis"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_error_message(c.errnum), c.text) << c.errnum;
  EXPECT_EQ(os_error_text(ENOENT), "Datei oder Verzeichnis nicht gefunden (os error 2)");
}

TEST(OsError, RareNumbersFallBackToTheCLibrary) {
  EXPECT_EQ(os_error_message(EDOM), std::strerror(EDOM));
  EXPECT_EQ(os_error_text(EDOM), std::string(std::strerror(EDOM)) + " (os error " + std::to_string(EDOM) + ")");
}

TEST(OsError, ErrorCodesOfTheSystemAreTranslatedOthersKeepTheirMessage) {
  // Passing ec makes the iterator report the missing folder there instead of throwing.
  std::error_code ec;
  std::filesystem::directory_iterator it("/nonexistent/qb-os-error", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(os_error_message(ec), "Datei oder Verzeichnis nicht gefunden");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Zugriff verweigert (os error 13)");
  // A future error is no system error, so its value must not be read as an errno and no number is
  // appended.
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(os_error_text(other), other.message());
}

}  // namespace
}  // namespace qb
