/*
 * Implements the helpers declared in the header: seeded random contents, the log lines of one
 * level, a clock that steps a second per reading, byte-range answers built from a Range header,
 * and a throttled line. ThrottledLine's handler shares one State with the line. Each answer builds
 * its whole body up front, then its stream hands out pieces of at most kLinePiece bytes, and each
 * piece waits in carry() for the shared rate. An OpenAnswer owned by each stream keeps the answer
 * counted as open until the stream is destroyed, and wait_until_idle waits on the State's
 * condition variable until that count reaches zero.
 */
#include "download_fixtures.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tolm::test {

// Fills eight bytes per engine draw, lowest byte first, and the inner bound stops at size: a size
// of 10 uses two draws and keeps two bytes of the second. The same seed gives the same bytes.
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
  // Reads launcher.log inside log_dir; when that file is absent, getline fails at once and the
  // result is empty.
  std::ifstream in(log_dir / "launcher.log");
  const std::string tag = "[" + std::string(level) + "] ";
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(tag);
    // Keeps the text after the first "[LEVEL] " tag, so "... [WARN] x" gives "x".
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

// Each reading first moves the clock a second, so two readings are one second apart; the mutex
// keeps concurrent readers from getting the same tick. The first reading is one hour and one
// second past the epoch.
base::Clock::steady_time StepClock::now() const {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::seconds(1);
  return now_;
}

base::Clock::system_time StepClock::system_now() const {
  // The wall clock stays at one hour past its epoch and never steps.
  return system_time{} + std::chrono::hours(1);
}

bool StepClock::sleep_for(duration, const std::function<bool()>& stop) {
  // Never sleeps: returns false when a stop predicate is given and reports true, and true
  // otherwise.
  return !(stop && stop());
}

namespace {

// Accepts only a non-empty text that is wholly a decimal number fitting 64 bits; "12x", "" and an
// overflowing number all give false.
bool read_number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The number between "bytes=" and the dash: "bytes=1000-4194303" gives 1000. No header, another
// unit, no dash or a non-number start such as "bytes=-5" gives -1.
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
  // Without a usable start, the whole body goes out as a 200.
  if (first < 0) return Response{200, body, {{"Content-Type", "application/octet-stream"}}};
  // The end defaults to the last byte, which covers the open form "bytes=a-".
  std::uint64_t last = body.size() - 1;
  const std::string_view tail = std::string_view(range).substr(range.find('-') + 1);
  // An explicit end is clipped to the body: "bytes=0-99" on a 10-byte body answers bytes 0-9 with
  // Content-Range "bytes 0-9/10".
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
  // A file that cannot be opened leaves the stream failed and yields "".
  return in ? out.str() : std::string();
}

// Shared by the line, its handler and every stream the handler makes, so it lives as long as the
// last of them.
struct ThrottledLine::State {
  std::string body;
  std::uint64_t bytes_per_second = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point free_at;  // when the line can take the next piece
  // Answers whose stream still exists; guarded by mutex and signalled through changed when it
  // drops.
  std::size_t open = 0;

  // Waits for the line's turn to carry `size` bytes.
  void carry(std::size_t size) {
    std::unique_lock lock(mutex);
    // The piece starts at the later of the line's free time and now, so queued pieces go one after
    // another.
    const auto turn = std::max(free_at, std::chrono::steady_clock::now());
    // Books the line for size bytes at the shared rate: 16384 bytes at 819200 bytes/s reserve 20
    // ms. The booking is made under the lock and the sleep is taken after releasing it, so
    // concurrent answers queue behind each other instead of overlapping.
    free_at = turn + std::chrono::nanoseconds(size * 1'000'000'000 / bytes_per_second);
    lock.unlock();
    std::this_thread::sleep_until(turn);
  }
};

namespace {

// What the line carries at a time.
constexpr std::uint64_t kLinePiece = 16'384;

// Counts an answer open from its making to the end of its sending.
class OpenAnswer {
 public:
  // Counting happens inside the handler call, so an answer is open before its first byte is asked
  // for.
  explicit OpenAnswer(std::shared_ptr<ThrottledLine::State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->open;
  }
  // The notify comes after the lock is released, so a waiter in wait_until_idle wakes to the
  // lowered count.
  ~OpenAnswer() {
    {
      std::lock_guard lock(state_->mutex);
      --state_->open;
    }
    state_->changed.notify_all();
  }
  OpenAnswer(const OpenAnswer&) = delete;
  OpenAnswer& operator=(const OpenAnswer&) = delete;

 private:
  std::shared_ptr<ThrottledLine::State> state_;
};

}  // namespace

ThrottledLine::ThrottledLine(std::string body, std::uint64_t bytes_per_second)
    : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
  state_->bytes_per_second = bytes_per_second;
}

Handler ThrottledLine::handler() const {
  return [state = state_](const Request& request) {
    Response answer = range_answer(state->body, request);
    // The body moves into a shared constant string that every copy of the stream reads, and
    // answer.body is emptied since the bytes go out through stream.
    auto part = std::make_shared<const std::string>(std::move(answer.body));
    answer.body.clear();
    // The stream owns the OpenAnswer, so the answer stays open until the last copy of this
    // function is gone, whether it was read to the end or dropped.
    answer.stream = [state, part, open = std::make_shared<OpenAnswer>(state)](
                        std::uint64_t offset) -> std::string {
      // An offset at or past the end yields "", which ends the answer.
      if (offset >= part->size()) return {};
      // A 40000-byte part goes out as 16384, 16384 and 7232 bytes, each waiting its turn on the
      // line.
      const std::size_t size = std::min(kLinePiece, part->size() - offset);
      state->carry(size);
      return part->substr(offset, size);
    };
    return answer;
  };
}

std::size_t ThrottledLine::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

bool ThrottledLine::wait_until_idle(std::chrono::milliseconds limit,
                                    const std::function<void()>& meanwhile) {
  // The deadline is checked only between waits, so the call can run past limit by one 20 ms wait
  // plus the time meanwhile takes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  while (state_->open > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // meanwhile runs without the lock, so it can end answers, whose OpenAnswer takes this mutex,
    // without blocking on it.
    lock.unlock();
    if (meanwhile) meanwhile();
    lock.lock();
    // Wakes on a finishing answer's notify or after 20 ms, then checks the count and the deadline
    // again.
    state_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tolm::test
