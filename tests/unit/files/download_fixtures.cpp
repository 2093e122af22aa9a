#include "download_fixtures.hpp"

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

namespace tolm::test {

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = engine();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      out[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return out;
}

std::vector<std::string> log_messages(const std::filesystem::path& log_dir,
                                      std::string_view level) {
  std::ifstream in(log_dir / "launcher.log");
  const std::string tag = "[" + std::string(level) + "] ";
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

base::Clock::steady_time StepClock::now() const {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::seconds(1);
  return now_;
}

base::Clock::system_time StepClock::system_now() const {
  return system_time{} + std::chrono::hours(1);
}

bool StepClock::sleep_for(duration, const std::function<bool()>& stop) {
  return !(stop && stop());
}

namespace {

bool read_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::int64_t range_start(const Request& request) {
  const std::string range = request.header("Range");
  std::uint64_t first = 0;
  const auto dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos ||
      !read_number(std::string_view(range).substr(6, dash - 6), first)) {
    return -1;
  }
  return static_cast<std::int64_t>(first);
}

Response range_answer(const std::string& body, const Request& request) {
  const std::string range = request.header("Range");
  const std::int64_t first = range_start(request);
  if (first < 0) return Response{200, body, {{"Content-Type", "application/octet-stream"}}};
  std::uint64_t last = body.size() - 1;
  const std::string_view tail = std::string_view(range).substr(range.find('-') + 1);
  if (!tail.empty() && read_number(tail, last))
    last = std::min<std::uint64_t>(last, body.size() - 1);
  const auto start = static_cast<std::uint64_t>(first);
  return Response{206,
                  body.substr(start, last - start + 1),
                  {{"Content-Type", "application/octet-stream"},
                   {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) +
                                         "/" + std::to_string(body.size())}}};
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string();
}

}  // namespace tolm::test
