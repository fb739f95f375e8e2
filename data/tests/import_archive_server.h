// A fake kline-archive host on 127.0.0.1 for the import tests, and real ZIP archives built
// with libzip.
#pragma once
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace qbtest {

struct ArchiveReply {
  int status = 200;
  std::string body;
};

// Serves every GET through the handler, keeping connections open for reuse.
class ArchiveServer {
 public:
  using Handler = std::function<ArchiveReply(const std::string& target)>;

  explicit ArchiveServer(Handler h) : handler_(std::move(h)), acceptor_(ioc_) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ArchiveServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept wakes only for a connection.
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket poke(ioc);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    accept_thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard l(m_);
      for (auto& s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns_) t.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard l(m_);
    return targets_;
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
      acceptor_.accept(*s, ec);
      if (ec || stop_) return;
      {
        std::lock_guard l(m_);
        sockets_.push_back(s);
      }
      conns_.emplace_back([this, s] { serve(*s); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      {
        std::lock_guard l(m_);
        targets_.push_back(target);
      }
      ArchiveReply r = handler_(target);
      http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
      res.body() = std::move(r.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::mutex m_;
  std::vector<std::string> targets_;
};

// A ZIP with one entry; stored keeps the data readable in the bytes (for patching the CRC).
inline std::string make_zip(const std::string& name, const std::string& data, bool stored = false) {
  static std::atomic<int> seq{0};
  const auto path = std::filesystem::temp_directory_path() /
                    ("qb_zip_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + ".zip");
  int e = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &e);
  if (!z) return {};
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  if (stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  zip_close(z);
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

// Flips the stored CRC-32 in the local header and the central directory.
inline std::string with_bad_crc(std::string zip) {
  for (auto [sig, off] : {std::pair<const char*, size_t>{"PK\x03\x04", 14}, {"PK\x01\x02", 16}}) {
    const size_t at = zip.find(sig);
    if (at != std::string::npos) zip[at + off] = static_cast<char>(zip[at + off] ^ 0x5A);
  }
  return zip;
}

}  // namespace qbtest
