// The site build watcher over a loopback site with a manual clock.
#include "shell/updates/site_version.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {
namespace {

using namespace std::chrono_literals;

// Accepted forms are an object whose buildId may be missing or null, with extra fields ignored,
// and a one-element array. Whitespace around the JSON is accepted, but the value itself is not
// trimmed at this stage.
TEST(SiteVersionPayloadTest, AcceptedForms) {
  struct Case {
    std::string body;
    std::optional<std::string> build_id;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"buildId":"b1"})", "b1"},
           {R"({"buildId":"b1","other":[1,{"x":null}]})", "b1"},
           {R"({"buildId":null})", std::nullopt},
           {R"({})", std::nullopt},
           {R"(["b2"])", "b2"},
           {R"([null])", std::nullopt},
           {" {\"buildId\" : \" b3 \"}\n", " b3 "},
       }) {
    SCOPED_TRACE(c.body);
    auto payload = shell::read_site_version_payload(c.body);
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->build_id, c.build_id);
  }
}

// Wrong types, a duplicate key, arrays not of length one and a bare string fail with a message
// naming the field or struct. Empty, HTML and BOM-prefixed bodies fail with any message, since
// find("") always matches.
TEST(SiteVersionPayloadTest, DecodeFailures) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"buildId":5})", "struct SiteVersionPayload"},
           {R"({"buildId":"a","buildId":"b"})", "buildId"},
           {R"([])", "struct SiteVersionPayload"},
           {R"(["a","b"])", "struct SiteVersionPayload"},
           {R"([5])", "struct SiteVersionPayload"},
           {R"("b1")", "struct SiteVersionPayload"},
           {"", ""},
           {"<html></html>", ""},
           {"\xEF\xBB\xBF{}", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto payload = shell::read_site_version_payload(c.body);
    ASSERT_FALSE(payload);
    EXPECT_NE(payload.error().find(c.error_part), std::string::npos) << payload.error();
  }
}

TEST(SiteVersionUrlTest, TrailingSlashesAreDropped) {
  for (const char* base :
       {"https://tolm.example", "https://tolm.example/", "https://tolm.example//"}) {
    // Any number of trailing slashes is stripped before "/version" is appended.
    EXPECT_EQ(shell::site_version_url(base), "https://tolm.example/version");
  }
}

class SiteVersionTest : public ::testing::Test {
 protected:
  // state is the last member, so server, declared before it, already exists when server.url() is
  // read.
  SiteVersionTest() : state(server.url()) {
    base::init_log(temp.path());
    // An empty queue answers 500. The last queued answer is never popped, so it repeats for every
    // later request.
    server.on_get("/version", [this](const Request&) {
      std::lock_guard lock(mutex);
      Response response;
      if (answers.empty()) {
        response.status = 500;
        return response;
      }
      response = answers.front();
      if (answers.size() > 1) answers.pop_front();
      response.headers["Content-Type"] = "application/json";
      return response;
    });
    // Two-second limits make the delay and stall faults below fail fast instead of waiting 30 s.
    client.read_limit = 2s;
    client.total_limit = 2s;
  }

  // The site answers with `body` until told otherwise.
  void publish(std::string body, int status = 200) {
    // Replaces the whole queue, so the site answers this from now on.
    std::lock_guard lock(mutex);
    answers = {Response{status, std::move(body), {}}};
  }
  // Doubled braces are fmt's escapes for literal braces in the JSON.
  void publish_build(std::string_view id) { publish(fmt::format(R"({{"buildId":"{}"}})", id)); }

  // Runs one watcher pass synchronously on this thread.
  void pass() { shell::run_site_version_pass(state, client); }

  std::optional<std::string> known() {
    std::lock_guard lock(state.known_mutex);
    return state.known_build_id;
  }
  std::optional<std::string> pending() { return state.pending(); }

  // "[LEVEL] message" of each watcher line written since the last call.
  std::vector<std::string> new_log_lines() {
    // Reads the whole log again, skips lines already returned and lines not from the watcher, and
    // cuts the timestamp up to " [". seen_lines_ counts every line, so unrelated lines are not
    // revisited.
    std::vector<std::string> lines;
    std::istringstream in(read_file(temp.path() / "launcher.log"));
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < seen_lines_ || line.find("site version:") == std::string::npos) continue;
      lines.push_back(line.substr(line.find(" [") + 1));
    }
    seen_lines_ = index;
    return lines;
  }

  TempDir temp;
  // Before the server, which may still run the handler until it is gone.
  std::mutex mutex;
  std::deque<Response> answers;
  LoopbackServer server;
  files::HttpClientSettings client = shell::site_version_client_settings();
  shell::SiteVersionState state;

 private:
  std::size_t seen_lines_ = 0;
};

// The first successful read sets the baseline. A different id becomes pending, logged against the
// known build once per new id, not once per pass. Returning to the baseline clears pending
// silently. forget_builds clears both, so the next read is a new baseline.
TEST_F(SiteVersionTest, BaselineThenPendingBuildsAsThePartTellsThem) {
  publish_build("b1");
  pass();
  pass();
  EXPECT_EQ(known(), "b1");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"[INFO] site version: baseline b1"});

  publish_build("b2");
  pass();
  pass();
  EXPECT_EQ(known(), "b1");
  EXPECT_EQ(pending(), "b2");
  EXPECT_EQ(new_log_lines(),
            std::vector<std::string>{
                "[INFO] site version: новый buildId b2 (было b1), reload при развороте"});

  publish_build("b3");
  pass();
  EXPECT_EQ(pending(), "b3");
  EXPECT_EQ(new_log_lines(),
            std::vector<std::string>{
                "[INFO] site version: новый buildId b3 (было b1), reload при развороте"});

  // Back to the baseline: nothing to reload any more, silently.
  publish_build("b1");
  pass();
  EXPECT_EQ(known(), "b1");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(new_log_lines().empty());

  // After reload_main forgets both, the next read is a new baseline.
  publish_build("b2");
  // This pass makes b2 pending and logs it before both builds are forgotten.
  pass();
  state.forget_builds();
  pass();
  EXPECT_EQ(known(), "b2");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{
                "[INFO] site version: новый buildId b2 (было b1), reload при развороте",
                "[INFO] site version: baseline b2"}));
}

TEST_F(SiteVersionTest, RequestCarriesNoStoreAndBuildIdIsTrimmed) {
  // The value is wrapped in a space, a non-breaking space and a newline, and all are trimmed
  // before b4 is stored.
  publish("{\"buildId\":\" \u00A0b4\\n\"}");
  pass();
  EXPECT_EQ(known(), "b4");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/version");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
  // No User-Agent value is sent.
  EXPECT_EQ(requests[0].header("User-Agent"), "");
}

// Each failure logs one line and leaves the known and pending builds as they were.
TEST_F(SiteVersionTest, FailuresAreLoggedAndChangeNothing) {
  // Cases that fail alike each write their warning here.
  base::set_warning_repeat_interval(std::chrono::seconds(0));
  struct Restore {
    ~Restore() { base::set_warning_repeat_interval(base::kWarningRepeatInterval); }
  } restore;
  publish_build("b1");
  pass();
  publish_build("b2");
  pass();
  // Drops the setup lines so each case sees only its own.
  new_log_lines();

  struct Case {
    std::string body;
    int status;
    std::string line_start;
  };
  // A missing, null or blank id gives one exact line. Undecodable bodies, the empty 204 included,
  // give a json line. A non-success status is reported with its reason phrase even when the body
  // would decode.
  const std::vector<Case> cases = {
      {"{}", 200, "[WARN] site version: пустой buildId"},
      {R"({"buildId":null})", 200, "[WARN] site version: пустой buildId"},
      {R"({"buildId":"   "})", 200, "[WARN] site version: пустой buildId"},
      {R"({"buildId":5})", 200, "[WARN] site version: json: "},
      {"<html>oops</html>", 200, "[WARN] site version: json: "},
      {"", 204, "[WARN] site version: json: "},
      {R"({"buildId":"b3"})", 404, "[WARN] site version: status: 404 Not Found"},
      {R"({"buildId":"b3"})", 503, "[WARN] site version: status: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    publish(c.body, c.status);
    pass();
    const auto lines = new_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
    // The empty-id warning has no detail after it, so the whole line is compared.
    if (c.line_start.ends_with("пустой buildId")) {
      EXPECT_EQ(lines[0], c.line_start);
    }
    EXPECT_EQ(known(), "b1");
    EXPECT_EQ(pending(), "b2");
  }
}

// Faults meet requests in the order added, one per pass. The delay times out before any answer, so
// it is a fetch failure. The stall lets headers through but not the body, so it fails while
// reading the JSON. The reset is a fetch failure.
TEST_F(SiteVersionTest, SilentOrUnreachableSiteFailsThePass) {
  publish_build("b1");
  // No answer at all, an answer whose body stops, a dropped connection.
  server.add_fault("/version", Fault::delay(30s));
  server.add_fault("/version", Fault::stall(4, 30s));
  server.add_fault("/version", Fault::reset());
  pass();
  pass();
  pass();
  const auto lines = new_log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] site version: fetch: ")) << lines[0];
  EXPECT_NE(lines[0].find("сервер не ответил вовремя"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[WARN] site version: json: ")) << lines[1];
  EXPECT_NE(lines[1].find("сервер не ответил вовремя"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[WARN] site version: fetch: ")) << lines[2];
  EXPECT_EQ(known(), std::nullopt);

  // A string that is not a URL fails at the fetch step too.
  shell::SiteVersionState nowhere("not a url");
  shell::run_site_version_pass(nowhere, client);
  const auto bad = new_log_lines();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("[WARN] site version: fetch: ")) << bad[0];
}

TEST_F(SiteVersionTest, OriginWithTrailingSlashesWatchesTheSameAddress) {
  // A base with trailing slashes still requests /version exactly once.
  shell::SiteVersionState slashed(server.url("//"));
  publish_build("b1");
  shell::run_site_version_pass(slashed, client);
  std::lock_guard lock(slashed.known_mutex);
  EXPECT_EQ(slashed.known_build_id, "b1");
  EXPECT_EQ(server.count("/version"), 1u);
}

// The queue answers 503, then HTML, then b1, which then repeats. The predicate runs after each
// pass, records the time of each newly served request, and stops the watch after the fourth. The
// recorded times show that the watch's waits move the manual clock: first at 5 s, then every 60 s.
TEST_F(SiteVersionTest, WatchStartsAfterFiveSecondsAndSurvivesFailedPasses) {
  base::ManualClock clock;
  const auto start = clock.now();
  std::vector<std::chrono::seconds> pass_times;
  {
    std::lock_guard lock(mutex);
    // A site down at start, then an error page, then its build.
    answers = {Response{503, "", {}}, Response{200, "<html>", {}},
               Response{200, R"({"buildId":"b1"})", {}}};
  }
  shell::run_site_version_watch(
      state, clock,
      [&] {
        const std::size_t served = server.count("/version");
        if (pass_times.size() < served) {
          pass_times.push_back(
              std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start));
        }
        return served >= 4;
      },
      client);
  // Each pass is followed by its check before the next sleep.
  EXPECT_EQ(pass_times, (std::vector<std::chrono::seconds>{5s, 65s, 125s, 185s}));
  // The fourth pass read b1 again and logged nothing, so only three lines exist.
  EXPECT_EQ(known(), "b1");
  const auto lines = new_log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] site version: status: 503")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[WARN] site version: json: ")) << lines[1];
  EXPECT_EQ(lines[2], "[INFO] site version: baseline b1");
}

}  // namespace
}  // namespace tolm::test
