#pragma once
// Printing a page the interface laid out (a conversation's print page) through the system print
// dialog. The page goes into a print view of its own, beside the window's: WebKitGTK prints a
// view's main frame, and a print asked for from a frame inside the interface is handed to the
// window late, after the interface may have removed the frame (and not at all while the window
// is driven by automation). Everything here runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qm::app {

// How long the print view waits for the page's pictures before it prints without them.
inline constexpr std::chrono::seconds print_pictures_wait{20};

class PrintJob {
 public:
  // Called once on the main thread: nothing when the dialog was cancelled or the printing
  // finished, else the sentence that says why the printing stopped.
  using Done = std::function<void(std::optional<std::string> failure)>;

  // Loads `page` into a print view in `context` (so that its pictures come through the
  // picture scheme) that runs no script and follows no link; once it has loaded, with its
  // pictures loaded or failed (at most print_pictures_wait), the print dialog opens over
  // `parent`. The job deletes itself after calling `done`.
  static PrintJob* start(WebKitWebContext* context, GtkWindow* parent, const std::string& page, Done done);

  // Ends a job whose dialog has not opened yet (`done` is called with nothing). False, and
  // nothing changes, while its dialog is open or once it is printing.
  bool cancel();

  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;

 private:
  PrintJob(GtkWindow* parent, Done done);
  ~PrintJob();

  void loaded();
  void open_dialog();
  void finish(std::optional<std::string> failure);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_wait_over(gpointer self);
  static gboolean on_ready(gpointer self);
  static void on_print_failed(WebKitPrintOperation* operation, GError* error, gpointer self);
  static void on_print_finished(WebKitPrintOperation* operation, gpointer self);

  GtkWindow* parent_;
  Done done_;
  GtkWidget* holder_ = nullptr;  // the off-screen window that holds the print view
  WebKitWebView* view_ = nullptr;
  WebKitPrintOperation* operation_ = nullptr;
  guint wait_ = 0;
  bool navigated_ = false;  // the page's own load has been allowed
  bool loaded_ = false;
  bool dialog_open_ = false;
  bool printing_ = false;
  bool finished_ = false;
  std::optional<std::string> failure_;
};

}  // namespace qm::app
