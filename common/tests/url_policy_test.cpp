// The https-or-this-machine rule against the forms in which an address can hide its host.
#include <gtest/gtest.h>

#include "common/url_policy.h"

namespace {

TEST(UrlPolicy, DecidesOnTheHostThatCurlConnectsTo) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/download/latest.json", true},
      {"HTTPS://Example.COM:8443/x", true},
      {"https://user:pw@example.com/", true},
      {"https://0127.0.0.1/", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/download/latest.json", true},
      {"http://localhost:9/x", true},
      {"HTTP://LOCALHOST/", true},
      {"http://[::1]:80/x", true},
      {"http://[0:0::1]/", true},            // curl writes it [::1]
      {"http://%6c%6fcalhost/", true},       // curl decodes the host: localhost
      {"http://2130706433/", true},          // curl reads 127.0.0.1
      {"http://127.1/", true},               // likewise
      {"http://0127.0.0.1/", false},         // octal: curl connects to 87.0.0.1
      {"http://0x7f000002/", false},         // 127.0.0.2
      {"http://127.5.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://127.0.0.1:1@localhost:9/", false},  // user 127.0.0.1, password 1
      {"http://127.0.0.1:1@example.com:9/", false},
      {"http://user@127.0.0.1/", false},
      {"http://127.0.0.1%2f@example.com/", false},
      {"http://127.0.0.1\\@example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://example.com/", false},
      {"http://%31%32%37.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"ws://127.0.0.1/", false},
      {"127.0.0.1/x", false},
      {"http://127.0.0.1 /", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qb::https_or_local_http(c.url), c.ok) << c.url;
}

}  // namespace
