// Watches the toplevel windows that programs map on the display, for the desktop tests under Xvfb (which has no
// window manager), and closes those with a given title as a window manager's close button does (WM_DELETE_WINDOW):
// a test can see and answer a dialog of a shipped program that blocks until it is answered. Takes the title to
// close as its one argument. Prints {"event":"watching"} once it watches, then for each toplevel window mapped
// from then on {"event":"mapped","window":N,"pid":N,"title":"..."} (the pid its program gave, 0 when none), and
// {"event":"closed","window":N} after it has asked a window with the title to close. A test ends it with a signal.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>

namespace {

// A window can be gone by the time its map is read: the request about it fails, and the watch goes on.
int ignore_error(Display*, XErrorEvent*) { return 0; }

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The window's title as its program set it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string title_of(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, atom(display, "_NET_WM_NAME"), 0, 1024, False, atom(display, "UTF8_STRING"),
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

unsigned long pid_of(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, window, atom(display, "_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(display, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string to_close = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_error);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("{\"event\":\"watching\"}\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect) continue;
    const Window window = event.xmap.window;
    const std::string title = title_of(display, window);
    std::printf("{\"event\":\"mapped\",\"window\":%lu,\"pid\":%lu,\"title\":%s}\n", window, pid_of(display, window),
                json_text(title).c_str());
    if (title == to_close) {
      close_window(display, window);
      std::printf("{\"event\":\"closed\",\"window\":%lu}\n", window);
    }
    std::fflush(stdout);
  }
}
