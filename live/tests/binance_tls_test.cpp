// The kline stream over TLS against a WebSocket server on 127.0.0.1 with a certificate made for
// the test: a trusted certificate connects, an untrusted one is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include "live/binance_feed.h"
#include "live/tests/fake_binance.h"
#include "live/tests/live_test_util.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;

struct TestCert {
  std::string cert_pem, key_pem;
};

// A self-signed P-256 certificate for 127.0.0.1.
TestCert make_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Accepts one TLS WebSocket, sends one closed candle and waits for the close.
struct TlsStreamServer {
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  net::ip::tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread th;
  std::atomic<bool> closed{false};

  explicit TlsStreamServer(const TestCert& c, const std::string& message) {
    ctx.use_certificate_chain(net::buffer(c.cert_pem));
    ctx.use_private_key(net::buffer(c.key_pem), ssl::context::pem);
    th = std::thread([this, message] {
      beast::error_code ec;
      net::ip::tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (ec) return;
      websocket::stream<beast::ssl_stream<net::ip::tcp::socket>> ws(std::move(s), ctx);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
      ws.accept(ec);
      if (ec) return;
      ws.text(true);
      ws.write(net::buffer(message), ec);
      beast::flat_buffer buf;
      ws.read(buf, ec);
      closed = ec == websocket::error::closed;
    });
  }
  ~TlsStreamServer() {
    beast::error_code ec;
    acceptor.close(ec);
    th.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

fs::path write_pem(const std::string& text, const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string(name) + std::to_string(getpid()) + ".pem");
  FILE* f = std::fopen(p.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return p;
}

TEST(BinanceTls, TheStreamVerifiesTheHostsCertificate) {
  const TestCert served = make_cert(), other = make_cert();
  const fs::path trusted = write_pem(served.cert_pem, "qb-trusted"), stranger = write_pem(other.cert_pem, "qb-other");
  const qbtest::FakeCandle k{1'700'000'040'000, 1, 2, 0.5, 1.5, 3};
  for (bool trust : {true, false}) {
    setenv("SSL_CERT_FILE", (trust ? trusted : stranger).c_str(), 1);
    TlsStreamServer server(served, qbtest::kline_message(k, true));
    const qb::BinanceEndpoints ep{"http://127.0.0.1:9", "wss://127.0.0.1:" + std::to_string(server.port())};
    qb::HttpClient http(1000, 1 << 20);
    qbtest::Recorder rec;
    std::atomic<bool> stop{false};
    int64_t last_t = k.ms * 1000 - 60'000'000;
    qb::FeedOutcome out;
    std::thread feed([&] { out = qb::binance_kline_stream(http, ep, "BTCUSDT", last_t, stop, rec.consumer(), qb::FeedClock::real()); });
    if (trust) {
      ASSERT_TRUE(rec.wait_count(2));
      stop = true;
    }
    feed.join();
    if (trust) {
      EXPECT_EQ(out.kind, qb::FeedOutcome::Kind::Stopped);
      auto got = rec.snapshot();
      EXPECT_EQ(*got[0].as_text(), "verbunden");
      EXPECT_EQ(got[1].as_bar()->time, k.ms * 1000);
      EXPECT_EQ(last_t, k.ms * 1000);
    } else {
      EXPECT_EQ(out.kind, qb::FeedOutcome::Kind::Retry);
      EXPECT_EQ(out.text.rfind("Binance WebSocket: ", 0), 0u) << out.text;
      EXPECT_NE(out.text.find("certificate"), std::string::npos) << out.text;
      EXPECT_TRUE(rec.snapshot().empty());
    }
  }
  unsetenv("SSL_CERT_FILE");
  fs::remove(trusted);
  fs::remove(stranger);
}

}  // namespace
