// The chat-completions stream reader: a long answer arrives as thousands of tiny "data:" events,
// so parsing must never be what the user waits for.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ai/client.h"
#include "ai/tests/fake_llm.h"

namespace {

std::string recorded_stream(size_t bytes) {
  std::string s;
  int i = 0;
  while (s.size() < bytes) {
    s += "data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Wort";
    s += std::to_string(i++ % 1000);
    s += " \"},\"finish_reason\":null}]}\n\n";
  }
  s += "data: [DONE]\n\n";
  return s;
}

void BM_SseParse(benchmark::State& st) {
  const std::string stream = recorded_stream(1 << 20);
  std::atomic<bool> cancel{false};
  size_t chars = 0;
  qb::TextSink sink = [&](std::string_view p) { chars += p.size(); };
  for (auto _ : st) {
    qb::SseCompletionParser p(sink, cancel);
    for (size_t i = 0; i < stream.size(); i += 8192)
      if (!p.feed(std::string_view(stream).substr(i, 8192))) break;
    benchmark::DoNotOptimize(p.take());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * stream.size()));
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond);

// One streamed request over loopback: the time from the call until its first text piece.
void BM_FirstDelta(benchmark::State& st) {
  qbtest::FakeLlm llm;
  llm.set_default(qbtest::sse({R"({"choices":[{"delta":{"content":"a"}}]})"}));
  qb::AiSettings s{"m", "k", llm.base()};
  std::atomic<bool> cancel{false};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first;
    auto r = qb::stream_chat_completion(s, nlohmann::json::object(),
                                        [&](std::string_view) { first = std::chrono::steady_clock::now(); }, cancel);
    benchmark::DoNotOptimize(r);
    st.SetIterationTime(std::chrono::duration<double>(first - t0).count());
  }
}
BENCHMARK(BM_FirstDelta)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
