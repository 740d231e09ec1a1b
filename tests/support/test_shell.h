/*
 * Calls append to vectors under one mutex and the readers return copies, so a test can look while
 * other threads still emit. The scripted answers are public fields written without that lock, so
 * set them before another thread can call the shell.
 */
#pragma once
// A shell for tests: records events and opened URLs, answers the folder
// picker with a scripted choice.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/shell.h"

namespace vorlen::testing {

class RecordingShell : public Shell {
 public:
  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(m_);
    events_.emplace_back(event, payload_json);
  }
  void pick_folder(const std::string& title, FolderChosen done) override {
    {
      std::lock_guard lock(m_);
      picker_titles_.push_back(title);
    }
    // Runs before pick_folder returns, but outside the lock: the mutex is not recursive, and the
    // callback may call this shell again.
    done(folder_choice);
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(m_);
    opened_.push_back(url);
    // The URL is already recorded, even when the call is scripted to fail.
    if (open_error) return fail(ErrorKind::io, *open_error);
    return {};
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(m_);
    return opened_;
  }
  std::vector<std::string> picker_titles() const {
    std::lock_guard lock(m_);
    return picker_titles_;
  }

  std::optional<std::string> folder_choice;  // what the picker answers
  std::optional<std::string> open_error;     // what open_url answers

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> opened_;
  std::vector<std::string> picker_titles_;
};

}  // namespace vorlen::testing
