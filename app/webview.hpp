#pragma once
// The main window and its webview on GTK 3 and WebKitGTK 4.1. Everything here runs on the main
// thread (the GTK event loop); work for the back end goes to the runtime and its answers come
// back through the main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/app_services.hpp"
#include "app/backend.hpp"
#include "app/command_entry.hpp"
#include "app/config.hpp"
#include "app/printing.hpp"
#include "app/shell.hpp"
#include "app/web_process.hpp"
#include "app/window_state.hpp"
#include "runtime/runtime.hpp"

namespace qm::app {

// Runs `fn` on the main thread (at once when called there). Safe from any thread.
void on_main_thread(std::function<void()> fn);

// The state every handler of the shell finds: the configuration, the start values, the back
// end and the window. Created by the setup step, lives until the process ends.
class Shell {
 public:
  Shell(GtkApplication* app, const GeneratedContext& context, StartValues start, std::shared_ptr<ShellBackend> backend);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The desktop services, the window-state file (none in test-only mode) and whether the
  // window starts hidden; set before create_main_window.
  void attach_services(std::shared_ptr<AppServices> services, std::optional<std::filesystem::path> window_state_file,
                       bool start_hidden);
  // Creates the main window and its webview, places it, loads the interface, starts
  // forwarding events.
  void create_main_window();
  // Saves the window's state and ends the event loop (exit status 0).
  void quit_loop();
  // Shows, unminimises and focuses the main window; nothing when there is none.
  void show_main_window();
  // A second start of the program: its arguments, the program path first.
  void on_second_instance(const std::vector<std::string>& args);

  ShellBackend& backend() { return *backend_; }
  int exit_status() const { return exit_status_; }

 private:
  // Signal handlers (static trampolines live in the .cpp).
  friend struct ShellSignals;

  void serve_interface(WebKitURISchemeRequest* request);
  void serve_picture(WebKitURISchemeRequest* request);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_new_window_request(const std::string& address);
  bool on_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit);
  void on_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_op(JSCValue* value);
  void on_print(JSCValue* value, WebKitScriptMessageReply* reply);
  void emit_event(const std::string& text);
  void on_web_process_terminated();
  void on_unhandled_key(GdkEventKey* event);
  void on_mouse_target(WebKitHitTestResult* hit);
  void start_event_forwarding();
  bool view_on_interface() const;
  void open_link(const std::string& address);
  bool on_delete();
  void keep_window_state();

  GtkApplication* app_;
  const GeneratedContext& context_;
  const StartValues start_;
  std::shared_ptr<ShellBackend> backend_;
  runtime::Runtime runtime_{4};
  bool automation_ = false;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  // This start's bridge token: only the interface's top frame receives it (see command_entry.hpp).
  const std::string bridge_token_ = new_bridge_token();
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The last button press on the page: what a drag of the title strip starts from.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press_;
  int exit_status_ = 0;
  std::shared_ptr<AppServices> services_;
  std::optional<std::filesystem::path> window_state_file_;
  std::optional<WindowState> window_state_;
  bool start_hidden_ = false;
  WebProcessRestarts restarts_;
  bool gave_up_ = false;  // the message offering Quit is up
  std::string hovered_link_;  // the link address the page was last told of
  PrintJob* print_job_ = nullptr;  // the print being prepared or shown; it deletes itself
};

}  // namespace qm::app
