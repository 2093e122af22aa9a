#pragma once
// A progress channel that keeps every message it is handed, read back as
// records, and lets a test wait until a given message has arrived.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/progress.hpp"

namespace tolm::test {

struct SentProgress {
  std::string text;
  std::optional<float> percent;  // none for null
  std::optional<std::string> detail;
};

class RecordingChannel final : public files::ProgressChannel {
 public:
  bool send(const std::string& json) override {
    const auto value = nlohmann::json::parse(json);
    SentProgress message;
    message.text = value.at("text").get<std::string>();
    if (!value.at("percent").is_null()) message.percent = value.at("percent").get<float>();
    if (value.contains("detail")) message.detail = value.at("detail").get<std::string>();
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
  }

  std::vector<SentProgress> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& message : messages()) out.push_back(message.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

  // True once a message that `match` accepts has arrived; false after `limit`.
  bool wait_for(const std::function<bool(const SentProgress&)>& match,
                std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::any_of(messages_.begin(), messages_.end(), match); });
  }
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return wait_for([&](const SentProgress& message) { return message.text == text; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentProgress> messages_;
};

}  // namespace tolm::test
