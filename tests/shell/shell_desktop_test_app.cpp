// The desktop application on the real GTK shell, for the test under Xvfb: the gateway composed as the shipped
// program composes it (its update check left unstarted), the window showing its dashboard page, and the tray. Once
// the page in the window has revealed the gateway key (the gateway's Live Log says so) and its Local Models view has
// rendered its list, it saves a snapshot of the window to $ZV_TEST_SCREENSHOT and prints {"event":"page-ready",...}
// with what the page showed ({"event":"page-timeout",...} when the page never got there within a minute). Then it
// puts the gateway URL on the clipboard and reads it back ({"event":"clipboard","text"}), asks for the save dialog
// through the application handle from another thread and answers it with its offered name in $ZV_TEST_SAVE_DIR
// ({"event":"save-dialog","name","filter"}, then {"event":"saved","answer"}), and quits through the handle. Standard
// output also carries the gateway's own lines.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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
  bool probing = false;
  bool done = false;
};

WebKitWebView* window_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

bool key_revealed(context::AppCtx& ctx) {
  for (const auto& entry : ctx.log->list()) {
    if (entry.summary == "Gateway key issued to the dashboard") return true;
  }
  return false;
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
  check_clipboard_and_save_dialog(watch);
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
  watch->last["key_revealed"] = key_revealed(*watch->ctx);
  const bool view_ready = watch->last["local_models"] == "rendered";
  if (watch->last["key_revealed"] == true && view_ready) {
    watch->done = true;
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, watch);
  }
}

gboolean poll_page(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->done) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() > watch->give_up) {
    give_up(watch);
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = window_view();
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
  gateway::Runtime runtime(2);
  runtime.start_background();
  shell::end_process(shell::run(*desktop, runtime, std::move(options)));
}
