#pragma once
// Runs commands the way the page does: through the dispatcher, on a real
// runtime, with a recording shell and a temporary home folder.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/dispatch.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace vorlen::testing {

struct Answer {
  bool ok = false;
  std::string text;  // JSON text when ok, the error message otherwise
  int answers = 0;   // how many times the call was answered

  [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class CommandHarness {
 public:
  explicit CommandHarness(ServiceSettings settings = {});
  ~CommandHarness();

  // Dispatches and waits for the answer; nothing when the name was refused.
  std::optional<Answer> call(const std::string& name,
                             nlohmann::json args = nlohmann::json::object(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Arguments in the order the page wrote them.
  std::optional<Answer> call_ordered(const std::string& name, nlohmann::ordered_json args,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits until the runtime and the download engine both have nothing left
  // to run (neither hands work to the other any more).
  void wait_idle();

  [[nodiscard]] CommandContext& context() { return ctx_; }
  [[nodiscard]] AppState& state() { return *ctx_.state; }
  [[nodiscard]] RecordingShell& shell() { return *shell_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::shared_ptr<RecordingShell> shell_;
  CommandContext ctx_;
};

}  // namespace vorlen::testing
