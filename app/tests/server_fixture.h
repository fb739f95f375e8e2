// The real program with --serve on a temporary data folder, and one WebSocket to call it.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/tests/program.h"
#include "app/tests/ws_client.h"
#include "data/bars.h"
#include "data/kzb.h"
#include "runner/tests/toolchain_fixture.h"

namespace qbtest {

// Hourly bars of a slow wave (with an optional trend per bar), one file for 2024.
inline void write_wave(const std::filesystem::path& folder, int64_t first, size_t n, double amplitude = 10,
                       double trend = 0) {
  std::filesystem::create_directories(folder);
  qb::Bars bars;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    double p = 100 + trend * x + amplitude * std::sin(x / 20.0) + 0.3 * std::sin(x * 1.7);
    qb::push_bar(bars, first + static_cast<int64_t>(i) * 3600000000LL, p, p + 0.5, p - 0.5, p + 0.1, 10);
  }
  const std::string bytes = qb::encode_bar_file(bars)->bytes;
  std::ofstream(folder / "2024.kzb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ServerFixture : public ::testing::Test {
 protected:
  // Starts the program on root_/data with the test toolchain home and the given variables.
  void start_program(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("CARGO_HOME", qb::testing::real_cargo_home().string());
    prog_ = Program::start(root_ / "data", {}, env);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prog_.line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))")))
        << prog_.line;
    uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws_ = WsClient::connect(port, "/ipc?token=" + std::string(m[2]), host, "http://" + host);
    ASSERT_TRUE(ws_);
  }
  void TearDown() override { prog_.stop(); }

  // One call; its frame (JSON or raw floats).
  // Broadcast events that arrive meanwhile are skipped.
  Frame call(const std::string& cmd, const Json& args) {
    ws_->send({{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    for (int guard = 0; guard < 100000; ++guard) {
      auto f = ws_->read(std::chrono::seconds(120));
      EXPECT_TRUE(f) << cmd;
      if (!f) return Frame{};
      if (!f->binary && f->json().contains("event")) continue;
      return *f;
    }
    return Frame{};
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Frame f = call(cmd, args);
    EXPECT_FALSE(f.binary) << cmd;
    Json j = f.json();
    EXPECT_TRUE(j.contains("ok")) << cmd << ": " << j.dump();
    return j.value("ok", Json());
  }
  std::string fail(const std::string& cmd, const Json& args = Json::object()) {
    Json j = call(cmd, args).json();
    EXPECT_TRUE(j.contains("err")) << cmd << ": " << j.dump();
    return j.value("err", std::string());
  }
  std::vector<double> floats(const std::string& cmd, const Json& args = Json::object()) {
    Frame f = call(cmd, args);
    EXPECT_TRUE(f.binary) << cmd << ": " << f.data;
    std::vector<double> v;
    if (!f.binary || f.data.size() < 8) return v;
    v.resize((f.data.size() - 8) / 8);
    std::memcpy(v.data(), f.data.data() + 8, v.size() * 8);
    return v;
  }

  // Sends one command without waiting for it; its call id.
  int send(const std::string& cmd, const Json& args = Json::object()) {
    ws_->send({{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    return id_;
  }
  // Reads frames until call `id` is answered. Channel messages go to channels_ (and `on_channel`),
  // answers to other calls wait in replies_ for their own read, broadcast events are skipped.
  Json read_until(int id, const std::function<void(const Json&)>& on_channel = nullptr) {
    for (int guard = 0; guard < 10000; ++guard) {
      if (auto it = replies_.find(id); it != replies_.end()) return it->second;
      auto f = ws_->read(std::chrono::seconds(60));
      if (!f) {
        ADD_FAILURE() << "keine Antwort auf " << id;
        return Json();
      }
      Json j = f->json();
      if (j.contains("event")) continue;
      if (j.contains("ch")) {
        channels_[j["ch"].get<int>()].push_back(j["msg"]);
        if (on_channel) on_channel(j["msg"]);
      } else {
        replies_[j["id"].get<int>()] = j;
      }
    }
    return Json();
  }

  // A run request of ema_cross.rs with the given source over a dataset.
  static Json request(const std::string& src, const std::string& dataset = "csv/WAVE/1h", const std::string& tf = "") {
    return Json{{"name", "ema_cross.rs"}, {"src", src}, {"dataset", dataset}, {"tf", tf}, {"from", ""},
                {"to", ""}, {"roll", "utc"}, {"inputs", Json::array()}, {"props", Json::object()}};
  }

  std::filesystem::path root_;
  Program prog_;
  std::unique_ptr<WsClient> ws_;
  int id_ = 0;
  std::map<int, Json> replies_;
  std::map<int, std::vector<Json>> channels_;
};

}  // namespace qbtest
