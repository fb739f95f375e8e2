#include "common/url_policy.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qb {

namespace {

struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// One part of the parsed address; empty when it is absent.
std::string part(CURLU* h, CURLUPart which) {
  char* s = nullptr;
  if (curl_url_get(h, which, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

bool equals_ci(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == 0;
}

}  // namespace

bool https_or_local_http(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> h(curl_url());
  if (!h) return false;
  const std::string text(url);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = part(h.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // A user part is never needed on this machine and only hides which host is meant.
  if (!part(h.get(), CURLUPART_USER).empty() || !part(h.get(), CURLUPART_PASSWORD).empty()) return false;
  const std::string host = part(h.get(), CURLUPART_HOST);
  return host == "127.0.0.1" || host == "[::1]" || equals_ci(host, "localhost");
}

}  // namespace qb
