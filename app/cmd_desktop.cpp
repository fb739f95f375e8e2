// The desktop side: showing the data folder, opening links, and the in-app update.
#include <filesystem>

#include "app/dispatch.h"
#include "shell/desktop.h"
#include "shell/update.h"

namespace qb {

namespace {

// The running program's file; after an earlier update in this process the link reads
// "… (deleted)", and the path of the new file is the one to replace.
std::filesystem::path own_program() {
  std::error_code ec;
  std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string gone = " (deleted)";
  if (p.size() > gone.size() && p.compare(p.size() - gone.size(), gone.size(), gone) == 0) p.resize(p.size() - gone.size());
  return p;
}

}  // namespace

void register_desktop_commands(Registry& r) {
  r.add("open_data_dir", Arm::Sync, [](App& app, Args&) -> Result<Reply> {
    QB_CHECK(shell::open_in_desktop(shell::shown_data_folder(app.data_dir).string()));
    return Reply(nullptr);
  });

  // Links come from documents, the AI's answers and strategies: only checked https links leave.
  r.add("open_url", Arm::Inline, [](App&, Args& a) -> Result<Reply> {
    QB_TRY(url, a.text("url"));
    QB_CHECK(shell::check_link(url));
    QB_CHECK(shell::open_in_desktop(url));
    return Reply(nullptr);
  });

  r.add("app_update", Arm::Task, [](App& app, Args& a) -> Result<Reply> {
    QB_TRY(install, a.boolean("install"));
    QB_TRY(on, a.channel("on"));
    QB_TRY(rel, shell::check_update(app.update));
    if (!rel) return Reply(nullptr);
    on.send(rel->version);
    if (!install) return Reply(nullptr);
    const auto exe = own_program();
    if (exe.empty()) return err("Update: der Pfad des laufenden Programms ist unbekannt");
    QB_CHECK(shell::install_update(app.update, *rel, exe));
    return Reply(nullptr);
  });
}

}  // namespace qb
