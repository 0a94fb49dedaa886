#pragma once
// Xvfb on a display of its own inside a test's network namespace. Xvfb's own pick of a free display
// (-displayfd without a number) looks only at the namespace's abstract sockets and takes no lock file, so servers
// in two namespaces both took display 0 and compiled their keymaps into the same file (server-0.xkm), one of them
// failing with "Failed to compile keymap". The display is reserved here by X's own lock file, /tmp/.X<n>-lock,
// which every namespace shares, before the server starts on it; the lock goes when the server is stopped.

#include <memory>
#include <string>

#include "support/app_process.hpp"
#include "support/net_namespace.hpp"

namespace zv::testing {

// A display number held by X's lock file, which no X server then takes. With no server started on it, it is a
// display that cannot be opened from a test's network namespace (nothing listens there on its abstract socket or
// its TCP port, and no server holds its socket file). The lock goes with the object.
class ReservedDisplay {
 public:
  // The first display from 10 up that no running server or test holds; null, with the reason, when every one is
  // taken.
  static std::unique_ptr<ReservedDisplay> reserve(std::string* why_not);
  ~ReservedDisplay();
  ReservedDisplay(const ReservedDisplay&) = delete;
  ReservedDisplay& operator=(const ReservedDisplay&) = delete;

  // ":<n>", for $DISPLAY.
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  explicit ReservedDisplay(int number) : number_(number) {}
  int number_;
};

class XvfbDisplay {
 public:
  // The server on a screen of `size` ("1280x1024x24"), ready for clients; null, with the reason, when it did not
  // start.
  static std::unique_ptr<XvfbDisplay> start(const NetNamespace& ns, const std::string& size, std::string* why_not);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":<n>", for $DISPLAY.
  const std::string& name() const { return name_; }
  // Ends the server with SIGTERM and releases its display; whether it exited.
  bool stop();

 private:
  XvfbDisplay(std::unique_ptr<ReservedDisplay> display, std::unique_ptr<AppProcess> server);
  std::string name_;
  std::unique_ptr<ReservedDisplay> display_;
  std::unique_ptr<AppProcess> server_;
};

}  // namespace zv::testing
