// A minimal desktop panel for the desktop tests under Xvfb, which has neither panel nor window manager: it
// reserves a strip at the bottom of the screen, announcing the work area that is left as a window manager
// does (_NET_WORKAREA, with the _NET_SUPPORTED and _NET_SUPPORTING_WM_CHECK that make it believed), and hosts
// the XEmbed system tray: it takes the screen's _NET_SYSTEM_TRAY_S<n> selection, tells the clients on the display,
// and embeds each icon that asks to dock into its own window. Prints
// {"event":"panel-ready","work_area":[x,y,width,height]} once it is all set up and {"event":"docked","window":N}
// for each icon it embedded. A test ends it with a signal: the X server then destroys its windows, and the
// embedded icons' windows with them, as happens when a real panel crashes or restarts.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kPanelHeight = 30;
constexpr long kRequestDock = 0;
constexpr long kXembedEmbeddedNotify = 0;
constexpr long kXembedVersion = 0;

// An icon's window can be gone by the time its request to dock is read (its program replaced or closed it): the
// request then fails, as it does in a real panel, and the panel goes on.
bool request_failed = false;

int note_error(Display*, XErrorEvent*) {
  request_failed = true;
  return 0;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void set_cardinals(Display* display, Window window, const char* name, Atom type, const long* values, int count) {
  XChangeProperty(display, window, atom(display, name), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), count);
}

void send_client_message(Display* display, Window to, Atom type, long mask, const long (&data)[4]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 4; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, to, False, mask, &event);
}

void dock(Display* display, Window panel, Window icon) {
  request_failed = false;
  XReparentWindow(display, icon, panel, 4, 3);
  XResizeWindow(display, icon, 24, 24);
  XMapRaised(display, icon);
  send_client_message(display, icon, atom(display, "_XEMBED"), NoEventMask,
                      {CurrentTime, kXembedEmbeddedNotify, 0, static_cast<long>(panel)});
  XSync(display, False);
  if (request_failed) return;
  std::printf("{\"event\":\"docked\",\"window\":%lu}\n", icon);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(note_error);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const Window panel = XCreateSimpleWindow(display, root, 0, height - kPanelHeight, static_cast<unsigned>(width),
                                           kPanelHeight, 0, 0, 0x303030);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, panel, CWOverrideRedirect, &attributes);
  XMapWindow(display, panel);

  const long check = static_cast<long>(panel);
  set_cardinals(display, panel, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check, 1);
  set_cardinals(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check, 1);
  const long supported[] = {static_cast<long>(atom(display, "_NET_WORKAREA")),
                            static_cast<long>(atom(display, "_NET_CURRENT_DESKTOP"))};
  set_cardinals(display, root, "_NET_SUPPORTED", XA_ATOM, supported, 2);
  const long desktop = 0;
  set_cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, &desktop, 1);
  const long work_area[] = {0, 0, width, height - kPanelHeight};
  set_cardinals(display, root, "_NET_WORKAREA", XA_CARDINAL, work_area, 4);
  const long horizontal = 0;
  set_cardinals(display, panel, "_NET_SYSTEM_TRAY_ORIENTATION", XA_CARDINAL, &horizontal, 1);

  const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = atom(display, selection_name.c_str());
  XSetSelectionOwner(display, selection, panel, CurrentTime);
  if (XGetSelectionOwner(display, selection) != panel) return 3;
  send_client_message(display, root, atom(display, "MANAGER"), StructureNotifyMask,
                      {CurrentTime, static_cast<long>(selection), static_cast<long>(panel), kXembedVersion});
  XSync(display, False);
  std::printf("{\"event\":\"panel-ready\",\"work_area\":[%ld,%ld,%ld,%ld]}\n", work_area[0], work_area[1], work_area[2],
              work_area[3]);
  std::fflush(stdout);

  const Atom opcode = atom(display, "_NET_SYSTEM_TRAY_OPCODE");
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == opcode &&
        event.xclient.data.l[1] == kRequestDock) {
      dock(display, panel, static_cast<Window>(event.xclient.data.l[2]));
    }
  }
}
