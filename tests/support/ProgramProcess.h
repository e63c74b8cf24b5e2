#pragma once
// A program started as a user starts it: its stdout's first line read with a time limit, its
// stderr kept in a file, ended with a signal and its exit status returned.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

class TProgramProcess {
 public:
  // exe: the program; errFile: where its stderr goes.
  TProgramProcess(std::filesystem::path exe, std::filesystem::path errFile)
      : exe_(std::move(exe)), errFile_(std::move(errFile)) {}
  ~TProgramProcess() { Stop(); }
  TProgramProcess(const TProgramProcess&) = delete;
  TProgramProcess& operator=(const TProgramProcess&) = delete;

  // Starts it with this process's environment, the "NAME=value" entries of extraEnv in place of
  // the ones of the same names, and returns the first line it prints (the address), or what it
  // printed before it closed stdout or 30 s passed.
  std::string Start(std::vector<std::string> arguments, std::vector<std::string> extraEnv = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv{const_cast<char*>(exe_.c_str())};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto replaced = [&](const std::string& extra) {
        return entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
      };
      if (std::none_of(extraEnv.begin(), extraEnv.end(), replaced)) env.push_back(*e);
    }
    for (auto& e : extraEnv) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return {};
    }
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return line.substr(0, line.find('\n'));
  }

  // Sends signal and returns the exit status (-1 when it did not end within 30 s).
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // What it has written to stderr so far.
  std::string Errors() const {
    std::ifstream file(errFile_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path exe_;
  std::filesystem::path errFile_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
