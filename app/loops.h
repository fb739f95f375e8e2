// The search loops of the application: their rows, one runner thread per run, the `loop` event.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "ai/client.h"
#include "app/app.h"
#include "common/result.h"
#include "records/types.h"

namespace qb {

// The loop whose runner thread is running, and the stop flag that thread polls.
struct LoopState {
  Guarded<std::optional<int64_t>> running;
  std::atomic<bool> stop{false};
};

// Where the loops take the model settings from (model, key, base): the chat's settings unless a
// test sets a source of its own.
using LoopSettingsSource = std::function<Result<AiSettings>(App&)>;
void set_loop_settings_source(LoopSettingsSource source);
Result<AiSettings> loop_client_settings(App& app);

State new_loop_state(const Plan& plan);
Result<State> load_loop_state(App& app, int64_t id);

Result<int64_t> loop_start(App& app, const Plan& plan);
Status loop_resume(App& app, int64_t id, double extra);
Status loop_delete(App& app, int64_t id);

}  // namespace qb
