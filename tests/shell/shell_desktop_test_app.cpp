// The desktop application on the real GTK shell, for the test under Xvfb: the gateway composed as the shipped
// program composes it (its update check left unstarted), the window showing its dashboard page, and the tray. Once
// the page in the window has revealed the gateway key (the gateway's Live Log says so) and its Local Models view has
// rendered its list, it saves a snapshot of the window to $ZV_TEST_SCREENSHOT and prints {"event":"page-ready",...}
// with what the page showed ({"event":"page-timeout",...} when the page never got there within a minute). Then it
// puts the gateway URL on the clipboard and reads it back ({"event":"clipboard","text"}), asks for the save dialog
// through the application handle from another thread and answers it with its offered name in $ZV_TEST_SAVE_DIR
// ({"event":"save-dialog","name","filter"}, then {"event":"saved","answer"}), and quits through the handle. Standard
// output also carries the gateway's own lines.
//
// With ZV_TEST_COMMANDS set it stops after page-ready and takes commands on standard input instead, one a line:
// "window" prints {"event":"window","frame":[x,y,width,height],"mapped"} for the window "main" and saves a
// snapshot of the whole screen to $ZV_TEST_SCREEN_SHOT; "close" closes the window as its close button does; "quit"
// quits through the application handle; "await-page" watches the page again and prints the next page-ready once a
// page has revealed the key anew ("key_reveals" counts the reveals so far); "stopped-message" prints
// {"event":"stopped-message","page_shown","labels":[...],"buttons":[...],"log":[...]}: whether the page is on
// screen (not while the window's message stands in its place), the texts of the labels and buttons on screen, and
// the Live Log's entries about the page's crashes, oldest first, and saves a snapshot of the window as GTK draws it
// to $ZV_TEST_WINDOW_SHOT; "press-reload" presses
// the message's Reload button. Each time the page's web process ends it prints
// {"event":"web-process-ended","showing":"page"|"stopped"}: what the window shows once the shell has dealt with
// it. Before the gateway has started it prints {"event":"no-gateway-yet"} for each command.
//
// With ZV_TEST_ANSWER_DIALOGS set, each message dialog that comes up is answered with its button after
// {"event":"dialog","title","windows":[the titles of the other toplevel windows on screen],"lines":[the lines of
// its message as laid out on screen]} is printed and a snapshot of the dialog as GTK draws it is saved to
// $ZV_TEST_DIALOG_SHOT.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "composition/composition.hpp"
#include "context/app_ctx.hpp"
#include "json/json.hpp"
#include "json_lines.hpp"
#include "log/log.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"

using namespace zv;

namespace {

// What the page shows: its address, the shell's marker, the native look (the class, and the imitation window
// frame gone), and the Local Models view: "rendered" once its list holds rows or its empty note, "loading" before.
constexpr const char* kPageProbe = R"js(
(() => {
  const view = document.getElementById("block-local-models");
  const list = document.getElementById("local-catalog-rows");
  let localModels = "absent";
  if (view && list) {
    const box = view.getBoundingClientRect();
    const shown = box.width > 0 && box.height > 0 && getComputedStyle(view).visibility !== "hidden";
    localModels = !shown ? "hidden" : list.querySelector(".model-row, .empty") ? "rendered" : "loading";
  }
  const titlebar = document.querySelector(".titlebar");
  return JSON.stringify({
    href: location.href,
    marker: typeof window.__ZORVANE_SHELL__,
    native_app: document.documentElement.classList.contains("native-app"),
    titlebar_shown: !!titlebar && getComputedStyle(titlebar).display !== "none",
    local_models: localModels,
    local_model_rows: list ? list.querySelectorAll(".model-row").length : 0,
  });
})()
)js";

struct Watch {
  shell::Shell* shell = nullptr;
  std::shared_ptr<context::AppCtx> ctx;
  app_control::AppHandle handle;
  std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  json::Value last = nullptr;
  std::size_t reveals_before = 0;  // the key's reveals when the page was last ready
  bool probing = false;
  bool done = false;
  bool view_watched = false;
};

// Every widget in `widget`, itself first, in the order of their containers.
void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr; c = c->next) collect_widgets(GTK_WIDGET(c->data), out);
  g_list_free(children);
}

WebKitWebView* window_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    std::vector<GtkWidget*> widgets;
    collect_widgets(GTK_WIDGET(w->data), widgets);
    for (GtkWidget* widget : widgets) {
      if (WEBKIT_IS_WEB_VIEW(widget)) found = WEBKIT_WEB_VIEW(widget);
    }
  }
  g_list_free(windows);
  return found;
}

std::size_t key_reveals(context::AppCtx& ctx) {
  std::size_t reveals = 0;
  for (const auto& entry : ctx.log->list()) reveals += entry.summary == "Gateway key issued to the dashboard";
  return reveals;
}

void give_up(Watch* watch) {
  watch->done = true;
  json::Value line = watch->last.is_object() ? watch->last : json::Value::object();
  line["event"] = "page-timeout";
  testing::print_json_line(line);
  watch->handle.control->exit(0);
}

std::string take_text(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The save dialog on screen: offered into $ZV_TEST_SAVE_DIR once the chooser has moved there, then accepted.
gboolean answer_save_dialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* chooser = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      chooser = GTK_FILE_CHOOSER(w->data);
    }
  }
  g_list_free(windows);
  if (chooser == nullptr) return G_SOURCE_CONTINUE;
  const std::string dir = std::getenv("ZV_TEST_SAVE_DIR");
  if (take_text(gtk_file_chooser_get_current_folder(chooser)) != dir) {
    gtk_file_chooser_set_current_folder(chooser, dir.c_str());
    return G_SOURCE_CONTINUE;
  }
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  testing::print_json_line({{"event", "save-dialog"},
                            {"name", take_text(gtk_file_chooser_get_current_name(chooser))},
                            {"filter", filter != nullptr ? gtk_file_filter_get_name(filter) : ""}});
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

void check_clipboard_and_save_dialog(Watch* watch) {
  (void)watch->shell->write_clipboard("http://127.0.0.1:54321");
  testing::print_json_line(
      {{"event", "clipboard"},
       {"text", take_text(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)))}});
  g_timeout_add(50, answer_save_dialog, nullptr);
  std::thread([handle = watch->handle] {
    const auto answer = handle.save_dialog->choose({"claude_desktop_config.json", "JSON", {"json"}});
    const bool saved = answer.ok() && answer->kind != app_control::SaveChoice::Kind::cancelled;
    testing::print_json_line(
        {{"event", "saved"}, {"answer", saved ? json::Value(answer->location) : json::Value(nullptr)}});
    handle.control->exit(0);
  }).detach();
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    if (const char* path = std::getenv("ZV_TEST_SCREENSHOT")) cairo_surface_write_to_png(surface, path);
    cairo_surface_destroy(surface);
  }
  json::Value line = watch->last;
  line["event"] = "page-ready";
  testing::print_json_line(line);
  if (std::getenv("ZV_TEST_COMMANDS") == nullptr) check_clipboard_and_save_dialog(watch);
}

GtkWindow* main_window() {
  WebKitWebView* view = window_view();
  return view != nullptr ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// Where the window "main" is on screen, frame included, and whether it is mapped; with a snapshot of the screen.
void report_window() {
  json::Value line = {{"event", "window"}};
  if (GtkWindow* window = main_window()) {
    GdkRectangle frame{};
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
      gdk_window_get_frame_extents(gdk_window, &frame);
    }
    line["frame"] = json::Value::array({frame.x, frame.y, frame.width, frame.height});
    line["mapped"] = gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE;
  }
  GdkWindow* root = gdk_get_default_root_window();
  if (GdkPixbuf* screen =
          gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))) {
    if (const char* path = std::getenv("ZV_TEST_SCREEN_SHOT")) gdk_pixbuf_save(screen, path, "png", nullptr, nullptr);
    g_object_unref(screen);
  }
  testing::print_json_line(line);
}

gboolean poll_page(gpointer data);

void watch_page_again(Watch* watch) {
  watch->done = false;
  watch->give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  g_timeout_add(100, poll_page, watch);
}

// The text a label shows, mnemonic and markup left out.
std::string label_text(GtkWidget* label) { return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : ""; }

// The labels and buttons on screen in the window "main", in the order of their containers.
void mapped_labels_and_buttons(std::vector<GtkWidget*>& labels, std::vector<GtkWidget*>& buttons) {
  GtkWindow* window = main_window();
  if (window == nullptr) return;
  std::vector<GtkWidget*> widgets;
  collect_widgets(GTK_WIDGET(window), widgets);
  for (GtkWidget* widget : widgets) {
    if (!gtk_widget_get_mapped(widget)) continue;
    if (GTK_IS_BUTTON(widget)) {
      buttons.push_back(widget);
    } else if (GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget))) {
      labels.push_back(widget);
    }
  }
}

// A snapshot of the widget as GTK draws it, saved as a PNG file at `path`.
void save_drawing(GtkWidget* widget, const char* path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget),
                                                        gtk_widget_get_allocated_height(widget));
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path);
  cairo_surface_destroy(surface);
}

// What the window shows in place of a page that keeps crashing, with a snapshot of the whole window as drawn.
void report_stopped_message(Watch* watch) {
  std::vector<GtkWidget*> labels;
  std::vector<GtkWidget*> buttons;
  mapped_labels_and_buttons(labels, buttons);
  json::Value line = {{"event", "stopped-message"},
                      {"page_shown", window_view() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_view()))},
                      {"labels", json::Value::array()},
                      {"buttons", json::Value::array()},
                      {"log", json::Value::array()}};
  for (GtkWidget* label : labels) line["labels"].push_back(label_text(label));
  for (GtkWidget* button : buttons) line["buttons"].push_back(label_text(gtk_bin_get_child(GTK_BIN(button))));
  const auto entries = watch->ctx->log->list();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->summary.starts_with("The dashboard in the Zorvane window")) line["log"].push_back(entry->summary);
  }
  GtkWidget* window = GTK_WIDGET(main_window());
  const char* path = std::getenv("ZV_TEST_WINDOW_SHOT");
  if (window != nullptr && path != nullptr) save_drawing(window, path);
  testing::print_json_line(line);
}

void press_reload() {
  std::vector<GtkWidget*> labels;
  std::vector<GtkWidget*> buttons;
  mapped_labels_and_buttons(labels, buttons);
  for (GtkWidget* button : buttons) {
    if (label_text(gtk_bin_get_child(GTK_BIN(button))) != "Reload") continue;
    gtk_button_clicked(GTK_BUTTON(button));
    testing::print_json_line({{"event", "pressed"}, {"button", "Reload"}});
    return;
  }
  testing::print_json_line({{"event", "pressed"}, {"button", nullptr}});
}

void run_command(Watch* watch, const std::string& command) {
  if (!watch->handle.control) {
    testing::print_json_line({{"event", "no-gateway-yet"}});
  } else if (command == "window") {
    report_window();
  } else if (command == "close") {
    if (GtkWindow* window = main_window()) gtk_window_close(window);
  } else if (command == "quit") {
    watch->handle.control->exit(0);
  } else if (command == "await-page") {
    watch_page_again(watch);
  } else if (command == "stopped-message") {
    report_stopped_message(watch);
  } else if (command == "press-reload") {
    press_reload();
  }
}

void read_commands(Watch* watch) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto* task = new std::pair<Watch*, std::string>(watch, line);
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<Watch*, std::string>> task(static_cast<std::pair<Watch*, std::string>*>(data));
          run_command(task->first, task->second);
          return G_SOURCE_REMOVE;
        },
        task);
  }
}

// The lines of the dialog's message as its labels lay them out on screen, label by label.
json::Value message_lines(GtkMessageDialog* dialog) {
  json::Value lines = json::Value::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_LABEL(child->data) || !gtk_widget_get_mapped(GTK_WIDGET(child->data))) continue;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(child->data));
    const char* text = pango_layout_get_text(layout);
    for (GSList* line = pango_layout_get_lines_readonly(layout); line != nullptr; line = line->next) {
      const auto* laid_out = static_cast<PangoLayoutLine*>(line->data);
      lines.push_back(std::string(text + laid_out->start_index, static_cast<std::size_t>(laid_out->length)));
    }
  }
  g_list_free(children);
  return lines;
}

// A message dialog on screen: reported with the other windows shown beside it and its message's lines, then
// answered.
gboolean answer_message_dialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* dialog = nullptr;
  json::Value others = json::Value::array();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (!gtk_widget_get_mapped(widget)) continue;
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
      dialog = GTK_DIALOG(widget);
    } else if (gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL) {
      const char* title = gtk_window_get_title(GTK_WINDOW(widget));
      others.push_back(title != nullptr ? title : "");
    }
  }
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  // Reported once it has been drawn, so that its message is laid out as the user sees it.
  if (g_object_get_data(G_OBJECT(dialog), "zv-drawn") == nullptr) {
    if (g_object_get_data(G_OBJECT(dialog), "zv-watched") == nullptr) {
      g_object_set_data(G_OBJECT(dialog), "zv-watched", GINT_TO_POINTER(1));
      g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget* drawn, cairo_t*, gpointer) -> gboolean {
                               g_object_set_data(G_OBJECT(drawn), "zv-drawn", GINT_TO_POINTER(1));
                               return FALSE;
                             }),
                             nullptr);
    }
    return G_SOURCE_CONTINUE;
  }
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  if (const char* path = std::getenv("ZV_TEST_DIALOG_SHOT")) save_drawing(GTK_WIDGET(dialog), path);
  testing::print_json_line({{"event", "dialog"},
                            {"title", title != nullptr ? title : ""},
                            {"windows", others},
                            {"lines", message_lines(GTK_MESSAGE_DIALOG(dialog))}});
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  return G_SOURCE_CONTINUE;
}

void on_probe(GObject* view, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->probing = false;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  gchar* text = jsc_value_to_string(value);
  g_object_unref(value);
  auto parsed = json::parse(text);
  g_free(text);
  if (!parsed || watch->done) return;
  watch->last = std::move(parsed).value();
  const std::size_t reveals = key_reveals(*watch->ctx);
  watch->last["key_reveals"] = reveals;
  watch->last["key_revealed"] = reveals > watch->reveals_before;
  const bool view_ready = watch->last["local_models"] == "rendered";
  if (watch->last["key_revealed"] == true && view_ready) {
    watch->done = true;
    watch->reveals_before = reveals;
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, watch);
  }
}

void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  const bool page_shown = gtk_widget_get_mapped(GTK_WIDGET(view)) != FALSE;
  testing::print_json_line({{"event", "web-process-ended"}, {"showing", page_shown ? "page" : "stopped"}});
}

gboolean poll_page(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->done) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() > watch->give_up) {
    give_up(watch);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = window_view();
  // After the shell's own handler, which has dealt with the end by the time this one runs.
  if (view != nullptr && !watch->view_watched) {
    watch->view_watched = true;
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_ended), nullptr);
  }
  if (view != nullptr && !watch->probing && !webkit_web_view_is_loading(view)) {
    watch->probing = true;
    webkit_web_view_evaluate_javascript(view, kPageProbe, -1, nullptr, nullptr, nullptr, on_probe, watch);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  auto desktop = shell::gtk::GtkShell::open();
  if (!desktop) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  auto* watch = new Watch();  // lives until the process ends
  watch->shell = desktop.get();
  shell::AppOptions options;
  options.gateway_config = [](const std::filesystem::path& data_dir) {
    context::GatewayConfig config;
    config.app_data_dir = data_dir;
    composition::compose_gateway(config);
    return config;
  };
  options.started_tasks.push_back([watch](const shell::StartedApp& started) {
    watch->ctx = started.ctx;
    watch->handle = started.handle;
    g_timeout_add(100, poll_page, watch);
  });
  if (std::getenv("ZV_TEST_COMMANDS") != nullptr) std::thread(read_commands, watch).detach();
  if (std::getenv("ZV_TEST_ANSWER_DIALOGS") != nullptr) g_timeout_add(20, answer_message_dialog, nullptr);
  gateway::Runtime runtime(2);
  runtime.start_background();
  shell::end_process(shell::run(*desktop, runtime, std::move(options)));
}
