// A child process for tests that run the programs of the project as a user would.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // args[0] is the program path
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;      // removed from the environment
    std::string cwd;                         // working directory; the test's own when empty
  };

  // Starts the program; its standard output and error go to files read by Stdout()/Stderr().
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (128 + signal when killed by one), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until the standard output or error holds `text`; false after the timeout or when
  // the process ended without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// The path of a program built by the project ("quorvex-proxy", "quorvex-devstack", ...).
std::string ProgramPath(const std::string& name);

}  // namespace quorvex::testing
