#include "shell/gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>
// Xlib names its status type with a macro, which would replace ours.
#undef Status

#include <algorithm>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include "shell/page_crash.hpp"
#include "shell/window_fit.hpp"

#if defined(__SANITIZE_THREAD__)
#define ZV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_THREAD_SANITIZER 1
#endif
#endif
#if defined(ZV_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zv::shell::gtk {

namespace {

// GLib orders a task handed to the loop from another thread with locks of its own, which the ThreadSanitizer build
// does not instrument: the hand-over is told to it, so that what the task holds, written on the posting thread and
// read on the loop's, is not taken for a race.
void handing_to_loop([[maybe_unused]] void* task) {
#if defined(ZV_THREAD_SANITIZER)
  __tsan_release(task);
#endif
}
void taken_on_loop([[maybe_unused]] void* task) {
#if defined(ZV_THREAD_SANITIZER)
  __tsan_acquire(task);
#endif
}

std::string take_gchar(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string escaped_markup(std::string_view text) {
  return take_gchar(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
}

// The text as Pango markup in which each web address stays on one line: a wrapping label would otherwise break an
// address after its "http://", where line breaking finds an opportunity.
std::string markup_keeping_addresses_whole(std::string_view text) {
  std::string markup;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = std::min(text.find("http://", at), text.find("https://", at));
    if (start == std::string_view::npos) {
      markup += escaped_markup(text.substr(at));
      break;
    }
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    markup += escaped_markup(text.substr(at, start - at));
    markup += "<span allow_breaks=\"false\">" + escaped_markup(text.substr(start, end - start)) + "</span>";
    at = end;
  }
  return markup;
}

std::string take_error(GError* error) {
  std::string out = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return out;
}

// "http://127.0.0.1:54321" for "http://127.0.0.1:54321/...": the page's own origin.
std::string origin_of(const std::string& url) {
  const auto authority = url.find("://");
  const auto path = authority == std::string::npos ? std::string::npos : url.find('/', authority + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// The origin as a WebKit URL pattern, which names a host without its port: "http://127.0.0.1/*".
std::string origin_pattern(const std::string& url) {
  std::string origin = origin_of(url);
  const auto authority = origin.find("://");
  const auto port = origin.rfind(':');
  if (authority != std::string::npos && port > authority + 2 && origin.find(']', port) == std::string::npos) {
    origin.resize(port);
  }
  return origin + "/*";
}

bool same_origin(const std::string& url, const std::string& page_url) {
  return url.starts_with(origin_of(page_url) + "/");
}

// Where the tray icon lives: a StatusNotifierWatcher on the session bus (where AppIndicator registers), else the
// window of an XEmbed tray on the X display (its fallback).
struct TrayHost {
  GDBusConnection* bus = nullptr;  // owned; set for a StatusNotifierWatcher
  Window xembed_manager = None;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The tray host that is there now, or the reason when there is none.
Result<TrayHost> find_tray_host() {
  std::string bus_problem;
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return TrayHost{bus, None};
    g_object_unref(bus);
    if (reply != nullptr) {
      bus_problem = "no StatusNotifierWatcher on the session bus";
    } else {
      bus_problem = "the session bus did not answer: " + take_error(error);
    }
  } else {
    bus_problem = "no session bus: " + take_error(error);
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    if (const Window owner = XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom); owner != None) {
      return TrayHost{nullptr, owner};
    }
  }
  return fail(
      fmt::format("no system tray host is running ({}, and no XEmbed system tray on the display)", bus_problem));
}

// The tray image as a PNG file where AppIndicator can find it by name: AppIndicator hands the tray host an icon
// name and a directory, not pixels.
Result<std::string> write_tray_icon(const TrayImage& image) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.velmox.zorvane";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + dir);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const std::string path = dir + "/zorvane-tray.png";
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) return fail("cannot write the tray image: " + take_error(error));
  return dir;
}

// The work area of the screen where the window opens (the primary monitor, else the first); none without one.
WindowSize work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// What the window shows in place of its page when the page keeps crashing: a heading, a line on what to do and the
// Reload button (also given in `reload_button`), centred.
GtkWidget* page_stopped_message(GCallback on_reload, gpointer data, GtkWidget** reload_button) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  const std::string heading_text(kPageStoppedHeading);
  gchar* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", heading_text.c_str());
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);
  const std::string body_text(kPageStoppedText);
  GtkWidget* body = gtk_label_new(body_text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
  gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(body), 52);
  const std::string mnemonic = "_" + std::string(kPageReloadLabel);
  GtkWidget* reload = gtk_button_new_with_mnemonic(mnemonic.c_str());
  gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(reload, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(reload), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  g_signal_connect(reload, "clicked", on_reload, data);
  *reload_button = reload;
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), body, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), reload, FALSE, FALSE, 0);
  return box;
}

constexpr const char* kPageChild = "page";
constexpr const char* kStoppedChild = "stopped";

void open_in_browser(GtkWindow* parent, const char* uri) {
  const std::string text = uri;
  if (!text.starts_with("http://") && !text.starts_with("https://") && !text.starts_with("mailto:")) return;
  gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* shell = nullptr;
  std::string page_url;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  GtkStack* window_content = nullptr;  // the web view, or the message of a page that keeps crashing
  GtkWidget* reload_button = nullptr;
  std::function<bool()> close_hook;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_menu_item;
  std::function<void(const std::string&)> on_tray_lost;
  TrayHost tray_host;
  guint tray_watch = 0;
  std::thread::id loop_thread = std::this_thread::get_id();

  // From here on there is no tray, and the application hears of it once. The indicator is left alone, and is
  // never released: an XEmbed host took the icon's widget with it, and the indicator would touch that widget.
  void tray_lost(const std::string& why) {
    if (indicator == nullptr || !on_tray_lost) return;
    indicator = nullptr;
    stop_watching_tray_host();
    auto report = std::move(on_tray_lost);
    on_tray_lost = nullptr;
    report(why);
  }
  void stop_watching_tray_host() {
    if (tray_watch != 0) g_bus_unwatch_name(tray_watch);
    tray_watch = 0;
    if (tray_host.xembed_manager != None) gdk_window_remove_filter(nullptr, on_x_event, this);
    tray_host.xembed_manager = None;
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->tray_lost("the system tray host (StatusNotifierWatcher) went away");
  }
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* event = static_cast<XEvent*>(xevent);
    if (event->type == DestroyNotify && event->xdestroywindow.window == self->tray_host.xembed_manager) {
      self->tray_lost("the system tray host (XEmbed) went away");
    } else if (event->type == MapNotify && event->xmap.event == event->xmap.window) {
      balance_first_embedded_map(event->xmap.window);
    }
    return GDK_FILTER_CONTINUE;
  }
  // GDK releases a hold on a toplevel's updates at each map of its window, a hold it takes when it maps or unmaps
  // the window itself. The tray icon's window (an XEmbed plug) is first mapped by the tray host instead, so GDK
  // would release a hold it never took, and complain about it. The hold is taken here, just before GDK sees that
  // first map.
  static void balance_first_embedded_map(Window xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
    if (window == nullptr) return;
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    if (widget == nullptr || !GTK_IS_PLUG(widget) || g_object_get_data(G_OBJECT(window), "zv-mapped") != nullptr) {
      return;
    }
    g_object_set_data(G_OBJECT(window), "zv-mapped", GINT_TO_POINTER(1));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_freeze_toplevel_updates_libgtk_only(window);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The host is watched from the moment the icon goes to it: its going away is the tray's loss.
  void watch_tray_host() {
    if (tray_host.bus != nullptr) {
      tray_watch = g_bus_watch_name_on_connection(tray_host.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                  on_watcher_vanished, this, nullptr);
    } else if (tray_host.xembed_manager != None) {
      GdkDisplay* display = gdk_display_get_default();
      gdk_window_add_filter(nullptr, on_x_event, this);
      XSelectInput(GDK_DISPLAY_XDISPLAY(display), tray_host.xembed_manager, StructureNotifyMask);
      // A host gone before it was watched has left no window to watch.
      XWindowAttributes attributes;
      if (XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), tray_host.xembed_manager, &attributes) == 0) {
        tray_lost("the system tray host (XEmbed) went away");
      }
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->close_hook && self->close_hook() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->web_view = nullptr;
    self->window_content = nullptr;
    self->shell->window_closed();
  }
  // A fresh page from its address, which reveals the gateway key to it again; WebKit starts a new web process for
  // it when the last one ended.
  void load_page() {
    if (web_view == nullptr) return;
    gtk_stack_set_visible_child_name(window_content, kPageChild);
    webkit_web_view_load_uri(web_view, page_url.c_str());
  }
  // The page's web process ended (crashed, or was killed): the view would keep its last frame for good.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // only ever asked for by a load of its own
    const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its web process ran out of memory"
                                                                               : "its web process crashed";
    if (self->shell->page_crashed(why) == PageCrashResponse::reload) {
      self->shell->post([self] { self->load_page(); });
      return;
    }
    gtk_stack_set_visible_child_name(self->window_content, kStoppedChild);
    gtk_widget_grab_focus(self->reload_button);
  }
  static void on_reload_clicked(GtkButton*, gpointer data) { static_cast<Impl*>(data)->load_page(); }
  // Navigation stays on the gateway's page; links elsewhere, and links for a new window, go to the browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    if (!navigation && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (navigation && uri != nullptr && same_origin(uri, self->page_url)) {
      return FALSE;
    }
    if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) {
      open_in_browser(GTK_WINDOW(self->window), uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  static void on_item_activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zv-id"));
    if (id != nullptr && self->on_menu_item) self->on_menu_item(id);
  }

  // Runs `f` on the loop and waits for its result; directly when already there.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    if (std::this_thread::get_id() == loop_thread) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    shell->post([&task] { task(); });
    return result.get();
  }
};

std::unique_ptr<GtkShell> GtkShell::open() {
  g_set_application_name("Zorvane");
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  // GDK ends the process on any X error it was not told to expect. Windows of other programs (a tray host that
  // holds the icon's window, and destroys it when it goes) can vanish under any request, so every error is
  // expected here, for the life of the process: the request fails, and the program goes on. This trap is never
  // popped; GDK's own traps nest inside it.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) gdk_x11_display_error_trap_push(display);
  return std::unique_ptr<GtkShell>(new GtkShell());
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) { impl_->shell = this; }

GtkShell::~GtkShell() {
  impl_->stop_watching_tray_host();
  if (impl_->tray_host.bus != nullptr) g_object_unref(impl_->tray_host.bus);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
}

// ------------------------------------------------------------------------------------------------ the loop

void GtkShell::post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  handing_to_loop(held);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_on_loop(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::run_loop() {
  impl_->loop_thread = std::this_thread::get_id();
  gtk_main();
}

void GtkShell::quit_loop() { gtk_main_quit(); }

// ------------------------------------------------------------------------------------------------ the window

void GtkShell::create_window(const WindowConfig& config) {
  impl_->page_url = config.url;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  const WindowSize size = first_window_size(config, work_area());
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The marker is offered to the gateway's own host only.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string origin = origin_pattern(config.url);
  const gchar* allowed[] = {origin.c_str(), nullptr};
  const std::string source = fmt::format("window.{} = Object.freeze({{ platform: \"linux\" }});", kScriptBridgeMarker);
  WebKitUserScript* marker = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  GtkWidget* stopped = page_stopped_message(G_CALLBACK(Impl::on_reload_clicked), impl_.get(), &impl_->reload_button);
  GtkWidget* stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), view, kPageChild);
  gtk_stack_add_named(GTK_STACK(stack), stopped, kStoppedChild);
  gtk_container_add(GTK_CONTAINER(window), stack);

  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), impl_.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), impl_.get());
  impl_->window = window;
  impl_->web_view = WEBKIT_WEB_VIEW(view);
  impl_->window_content = GTK_STACK(stack);
  gtk_widget_show_all(window);
}

void GtkShell::open_window_page(const WindowConfig&) { impl_->load_page(); }

bool GtkShell::has_window() const { return impl_->window != nullptr; }

void GtkShell::show_window() {
  if (impl_->window != nullptr) gtk_widget_show(impl_->window);
}

void GtkShell::hide_window() {
  if (impl_->window != nullptr) gtk_widget_hide(impl_->window);
}

void GtkShell::focus_window() {
  if (impl_->window != nullptr) gtk_window_present(GTK_WINDOW(impl_->window));
}

void GtkShell::on_close_requested(std::function<bool()> hook) { impl_->close_hook = std::move(hook); }

// ------------------------------------------------------------------------------------------------ the tray

Status GtkShell::create_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.id.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(widget), "zv-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_item_activated), impl_.get());
      impl_->items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  impl_->menu = menu;
  return {};
}

Status GtkShell::create_tray(const TrayImage& image, std::function<void(const std::string& id)> on_menu_item,
                             std::function<void(const std::string& why)> on_lost) {
  if (impl_->menu == nullptr) return fail("the tray menu was not created");
  auto host = find_tray_host();
  if (!host) return std::move(host).take_error();
  auto icon_dir = write_tray_icon(image);
  if (!icon_dir) {
    if (host->bus != nullptr) g_object_unref(host->bus);
    return std::move(icon_dir).take_error();
  }
  AppIndicator* indicator = app_indicator_new_with_path("com.velmox.zorvane", "zorvane-tray",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir->c_str());
  app_indicator_set_title(indicator, "Zorvane");
  app_indicator_set_menu(indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = indicator;
  impl_->on_menu_item = std::move(on_menu_item);
  impl_->on_tray_lost = std::move(on_lost);
  impl_->tray_host = *host;
  impl_->watch_tray_host();
  return {};
}

void GtkShell::set_menu_label(const std::string& id, const std::string& label) {
  post([impl = impl_.get(), id, label] {
    if (auto it = impl->items.find(id); it != impl->items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    }
  });
}

// ------------------------------------------------------------------------------------------------ dialogs

void GtkShell::show_message(MessageKind kind, const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new_with_markup(
      impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr, GTK_DIALOG_MODAL,
      kind == MessageKind::Info ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, nullptr);
  gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), markup_keeping_addresses_whole(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

Status GtkShell::write_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

std::optional<std::string> GtkShell::save_file(const app_control::SaveDialogRequest& request) {
  return impl_->on_loop([this, &request]() -> std::optional<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (!request.extensions.empty()) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, request.filter_name.c_str());
      for (const auto& extension : request.extensions) gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(chooser, f);
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (GFile* file = gtk_file_chooser_get_file(chooser)) {
        gchar* path = g_file_get_path(file);
        chosen = path != nullptr ? take_gchar(path) : take_gchar(g_file_get_uri(file));
        g_object_unref(file);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  });
}

}  // namespace zv::shell::gtk
