#pragma once
// The base of the tests that start the real launcher under the test X server:
// its own user folders, its site given by TOLM_APP_URL, what it leaves in the
// artifacts folder, its log, and the pages' reports. Skips without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "launcher_process.hpp"
#include "page_reports.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page with each placeholder replaced by its value (a value may hold its
// own placeholder's name: the search goes on after it).
inline std::string with_values(std::string page, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = 0; (at = page.find(name, at)) != std::string::npos; at += value.size()) {
      page.replace(at, name.size(), value);
    }
  }
  return page;
}

class LauncherE2E : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when IsSkipped().
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    env = user_folders(temp.path());
    env["no_proxy"] = "127.0.0.1,localhost";
    std::filesystem::create_directories(artifacts());
  }
  void TearDown() override {
    if (env.empty()) return;  // skipped before anything was set up
    std::error_code ignored;
    std::filesystem::copy_file(log_path(), artifacts() / "launcher.log",
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

  std::filesystem::path artifacts() const {
    return std::filesystem::path(TOLM_ARTIFACTS_DIR) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::filesystem::path log_path() const {
    return std::filesystem::path(env.at("XDG_STATE_HOME")) / "ru.tolm.project/logs/launcher.log";
  }
  std::string log_text() const { return read_text(log_path()); }

  std::unique_ptr<LauncherProcess> start(const std::vector<std::string>& args = {}) {
    auto process = std::make_unique<LauncherProcess>(TOLM_LAUNCHER_PATH, args, env,
                                                     artifacts() / "launcher.out");
    EXPECT_TRUE(process->started());
    return process;
  }

  // Serves a test page with its placeholders (PAGE_HELPERS and `values`)
  // replaced.
  static void serve_page(LoopbackServer& server, const std::string& path, std::string page,
                         std::map<std::string, std::string> values = {}) {
    values.emplace("PAGE_HELPERS", kPageHelpers);
    server.serve(path, with_values(std::move(page), values), "text/html; charset=utf-8");
  }
  // The launcher opens `site`, which takes the pages' reports.
  void use_site(LoopbackServer& site) {
    accept_reports(site);
    env["TOLM_APP_URL"] = site.url();
  }

  std::optional<base::Json> report(const LoopbackServer& server, const std::string& name) {
    return page_report(server, name);
  }
  base::Json wait_report(const LoopbackServer& server, const std::string& name,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_page_report(
        server, name, [this] { return "log:\n" + log_text(); }, limit);
  }

  // A page steers by the text of the server's "/control", which the test sets.
  void serve_control(LoopbackServer& server) {
    server.on_get("/control", [this](const Request&) {
      std::lock_guard lock(control_mutex_);
      return Response{200, control_, {{"Content-Type", "text/plain"}}};
    });
  }
  void set_control(std::string text) {
    std::lock_guard lock(control_mutex_);
    control_ = std::move(text);
  }

  // A desktop entry that is the default for web addresses and HTML files; it
  // writes down each address (opened_path) and keeps a copy of each local
  // page (given as a path or a file address, form_copy).
  void install_browser_stand_in() {
    const std::filesystem::path script = temp.path() / "browser.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "printf '%s\\n' \"$1\" >> '" << opened_path().string() << "'\n"
          << "case \"$1\" in file://*) page=\"${1#file://}\";; /*) page=\"$1\";; *) page=;; esac\n"
          << "[ -z \"$page\" ] || cp \"$page\" '" << form_copy().string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::filesystem::path applications =
        std::filesystem::path(env.at("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "tolm-e2e-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n"
        << "NoDisplay=true\n";
    std::ofstream(std::filesystem::path(env.at("XDG_CONFIG_HOME")) / "mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=tolm-e2e-browser.desktop\n"
        << "x-scheme-handler/https=tolm-e2e-browser.desktop\n"
        << "text/html=tolm-e2e-browser.desktop\n";
  }
  std::filesystem::path opened_path() const { return temp.path() / "opened.txt"; }
  std::filesystem::path form_copy() const { return temp.path() / "form.html"; }

  bool mapped(const std::string& role) { return run_command({TOLM_X11_TOOL, "mapped", role}) == 0; }
  // The picture is for a person to look at; the tool waits for a painted page.
  void screenshot(const std::string& name) {
    EXPECT_EQ(run_command({TOLM_X11_TOOL, "screenshot", (artifacts() / name).string()}), 0);
  }

  TempDir temp;
  std::map<std::string, std::string> env;

 private:
  std::mutex control_mutex_;
  std::string control_ = "wait";
};

}  // namespace tolm::test
