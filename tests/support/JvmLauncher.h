#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// How long a child may run before it counts as hung: well within CTest's 600 s for a whole test, so that
// the test reports which child hung and where instead of being ended without a word.
inline constexpr std::chrono::seconds defaultChildTimeLimit{300};
// What ChildProcess::wait answers for a child it killed at its time limit.
inline constexpr int timedOutExitCode = -1;
// How long gdb may take to print a hung child's stacks.
inline constexpr std::chrono::seconds stackDumpTimeLimit{120};

// Runs `java` (or any program) as a child process of the test, its standard output and error streams
// going to files, with extra "NAME=value" entries added to the test's own environment.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const std::string& outputPath,
               const std::vector<std::string>& extraEnvironment = {})
      : outputFile(outputPath) {
    for (const std::string& argument : arguments) commandLine += (commandLine.empty() ? "" : " ") + argument;
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(result));
  }
  ~ChildProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return pid; }

  // The exit code; 128 + the signal's number when a signal ended it. A child still running after `limit`
  // is hung: the stacks of its threads end its output, it is killed and the answer is timedOutExitCode.
  int wait(std::chrono::seconds limit = defaultChildTimeLimit) {
    runUntil([] { return false; }, limit);
    return exitCode;
  }

  // Waits until the child has written `text`. False when it ended without, or when `limit` passed first:
  // then it is hung and ends as at wait's limit.
  bool awaitOutput(const std::string& text, std::chrono::seconds limit = defaultChildTimeLimit) {
    // It may have written the text just before it ended.
    return await([&] { return output().find(text) != std::string::npos; }, limit);
  }

  // Waits until `done` answers true; false and as awaitOutput otherwise.
  template <typename Done>
  bool await(const Done& done, std::chrono::seconds limit = defaultChildTimeLimit) {
    return runUntil(done, limit) || done();
  }

  // What the child wrote to its standard streams so far.
  std::string output() const {
    std::ifstream in(outputFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid = 0;
  int exitCode = 0;
  std::string outputFile;
  std::string commandLine;
  // Off for gdb itself, whose own hang ends with no stacks.
  bool dumpsStacksWhenHung = true;

  // Polls until `done` answers true (then true) or the child ends, reaping it; a child still running
  // after `limit` is reported and killed. The first pauses are short, so that short programs are not
  // slowed down.
  template <typename Done>
  bool runUntil(const Done& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause{1};
    while (pid > 0) {
      if (done()) return true;
      int status = 0;
      const pid_t reaped = waitpid(pid, &status, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno != EINTR)) {
        pid = 0;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        killHung(limit);
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
    }
    return false;
  }

  // Ends the child's output with a section that names the run and holds its threads' stacks, then kills
  // it. The section is written once the child is gone, so that nothing it still writes mixes into it.
  void killHung(std::chrono::seconds limit) {
    const std::string stacks = dumpsStacksWhenHung ? threadStacks() : "";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
    exitCode = timedOutExitCode;
    const std::string written = output();
    std::ofstream out(outputFile, std::ios::binary | std::ios::app);
    out << (written.empty() || written.back() == '\n' ? "" : "\n") << "*** still running after " << limit.count()
        << " s, killed: " << commandLine << "\n"
        << stacks;
  }

  // gdb's backtrace of every thread of the running child, or why there is none.
  std::string threadStacks() const {
    const std::string path = outputFile + ".stacks";
    std::string text;
    try {
      ChildProcess gdb({"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-q", "-ex", "set pagination off", "-ex",
                        "thread apply all bt"},
                       path);
      gdb.dumpsStacksWhenHung = false;
      const int code = gdb.wait(stackDumpTimeLimit);
      text = gdb.output();
      if (code != 0 && code != timedOutExitCode) text += "*** gdb's exit code: " + std::to_string(code) + "\n";
    } catch (const std::exception& error) {
      text = std::string("*** no stacks: ") + error.what() + "\n";
    }
    std::remove(path.c_str());
    return text;
  }
};

struct ProgramRun {
  int exitCode;
  std::string output;
};

// Runs the program to its end, or to `limit` (then its exit code is timedOutExitCode and its output ends
// with its stacks).
inline ProgramRun runProgram(const std::vector<std::string>& arguments, const std::string& outputPath,
                             const std::vector<std::string>& extraEnvironment = {},
                             std::chrono::seconds limit = defaultChildTimeLimit) {
  ChildProcess child(arguments, outputPath, extraEnvironment);
  const int exitCode = child.wait(limit);
  return {exitCode, child.output()};
}
#endif
