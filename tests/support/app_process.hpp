#pragma once
// A program run as a child process of the test, talked to through its standard streams: lines written to its
// standard input, its standard output collected line by line and its standard error as text, both read as they
// arrive. Waits are for states (a line, the exit), bounded by a generous limit that only guards against a hang.
// The process is killed and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

class AppProcess {
 public:
  // Starts `argv` with the test's environment plus `env` (a name mapped to an empty text is removed).
  AppProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_line(const std::string& line);

  // The first line of standard output after `from` (an index into lines()) for which `match` holds: its index,
  // none when the output ended or `limit` passed first.
  std::optional<std::size_t> wait_for_line(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                                           std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<std::string> lines() const;
  // Whether standard error came to hold `text`; false when the streams ended or `limit` passed first.
  bool wait_for_error_text(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // Standard error as read so far; after wait_exit(), all of it.
  std::string error_text() const;

  // The exit status (the signal number + 128 for a process that a signal ended), none when `limit` passed first.
  // With `output_too`, both output streams have then been read to their end (unless a process it left behind
  // still holds them).
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60), bool output_too = true);

 private:
  // What the readers collect; shared with them, so that a reader still held by a process the program left
  // behind can be let go.
  struct Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string partial;
    std::string errors;
    int open_streams = 2;
  };
  // Standard output into lines, standard error into one text.
  static void read(std::shared_ptr<Output> output, int fd, bool into_lines);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace zv::testing
