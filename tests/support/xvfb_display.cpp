#include "support/xvfb_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>

namespace zv::testing {
namespace {

std::string lock_path(int display) { return "/tmp/.X" + std::to_string(display) + "-lock"; }

// Whether the lock file names a process that no longer runs (a test that was killed, a server that crashed).
bool lock_is_stale(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;  // still being written, or not X's format: leave it alone
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Takes the lock of the first display from 10 up that no running server or test holds, in X's format (the
// holder's process id in ten columns); none when every display is taken.
std::optional<int> lock_free_display() {
  for (int display = 10; display < 1000; ++display) {
    const std::string path = lock_path(display);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd >= 0) {
        char text[16];
        const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
        const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
        ::close(fd);
        if (written) return display;
        ::unlink(path.c_str());
        break;
      }
      if (errno != EEXIST || !lock_is_stale(path)) break;
      ::unlink(path.c_str());
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ReservedDisplay> ReservedDisplay::reserve(std::string* why_not) {
  const auto number = lock_free_display();
  if (!number) {
    *why_not = "no free X display number";
    return nullptr;
  }
  return std::unique_ptr<ReservedDisplay>(new ReservedDisplay(*number));
}

ReservedDisplay::~ReservedDisplay() { ::unlink(lock_path(number_).c_str()); }

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(const NetNamespace& ns, const std::string& size, std::string* why_not) {
  auto display = ReservedDisplay::reserve(why_not);
  if (!display) return nullptr;
  // With a display number given, -displayfd only tells when the server is ready: it writes the number then.
  auto server = std::make_unique<AppProcess>(
      ns.command({"/usr/bin/Xvfb", display->name(), "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"}));
  std::unique_ptr<XvfbDisplay> made(new XvfbDisplay(std::move(display), std::move(server)));
  if (!made->server_->wait_for_line([](const std::string& l) { return !l.empty(); })) {
    *why_not = "Xvfb did not start: " + made->server_->error_text();
    return nullptr;
  }
  return made;
}

XvfbDisplay::XvfbDisplay(std::unique_ptr<ReservedDisplay> display, std::unique_ptr<AppProcess> server)
    : name_(display->name()), display_(std::move(display)), server_(std::move(server)) {}

XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::stop() {
  if (!server_) return true;
  ::kill(server_->pid(), SIGTERM);
  const bool exited = server_->wait_exit().has_value();
  server_.reset();  // kills and reaps a server that did not exit
  display_.reset();
  return exited;
}

}  // namespace zv::testing
