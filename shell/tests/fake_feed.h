// A fake update feed on 127.0.0.1: one canned raw HTTP answer (or a writer of its own) per path;
// each connection gets one answer and is closed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace qbtest {

// The whole file (what a download or an install left behind).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class FakeFeed {
 public:
  // Writes the whole answer to the connection.
  using Writer = std::function<void(int fd)>;

  FakeFeed() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeFeed() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A full answer with the body, or (cut > 0) one announcing the body but sending only `cut` bytes.
  void set(const std::string& path, const std::string& body, size_t cut = 0) {
    // Shared, not copied per connection: a large release is held once.
    auto answer = std::make_shared<const std::string>("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                      "\r\nConnection: close\r\n\r\n" + (cut ? body.substr(0, cut) : body));
    set_writer(path, [answer](int fd) { send_all(fd, answer->data(), answer->size()); });
  }
  void set_writer(const std::string& path, Writer w) {
    std::lock_guard l(m_);
    routes_[path] = std::move(w);
  }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Waits (at most `ms`) until the client closes its side; false on time-out.
  static bool wait_client_gone(int fd, int ms) {
    char buf[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, ms);
      if (r <= 0) return false;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : std::string();
      Writer w;
      {
        std::lock_guard l(m_);
        if (auto it = routes_.find(path); it != routes_.end()) w = it->second;
      }
      if (w) {
        w(c);
      } else {
        const std::string nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(c, nf.data(), nf.size());
      }
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, Writer> routes_;
};

}  // namespace qbtest
