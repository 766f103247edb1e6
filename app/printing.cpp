#include "app/printing.hpp"

namespace qm::app {

PrintJob* PrintJob::start(WebKitWebContext* context, GtkWindow* parent, const std::string& page, Done done) {
  auto* job = new PrintJob(parent, std::move(done));
  WebKitSettings* settings = webkit_settings_new();
  // The page is the interface's own print page of mail: nothing in it runs, nothing leaves it.
  webkit_settings_set_enable_javascript(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  job->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  job->holder_ = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(job->holder_), GTK_WIDGET(job->view_));
  gtk_widget_show_all(job->holder_);
  g_signal_connect(job->view_, "decide-policy", G_CALLBACK(on_decide_policy), job);
  g_signal_connect(job->view_, "load-changed", G_CALLBACK(on_load_changed), job);
  g_signal_connect(job->view_, "load-failed", G_CALLBACK(on_load_failed), job);
  job->wait_ = g_timeout_add_seconds(static_cast<guint>(print_pictures_wait.count()), on_wait_over, job);
  webkit_web_view_load_html(job->view_, page.c_str(), "about:blank");
  return job;
}

PrintJob::PrintJob(GtkWindow* parent, Done done) : parent_(parent), done_(std::move(done)) {}

PrintJob::~PrintJob() {
  if (wait_ != 0) g_source_remove(wait_);
  if (operation_ != nullptr) {
    g_signal_handlers_disconnect_by_data(operation_, this);
    g_object_unref(operation_);
  }
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (holder_ != nullptr) gtk_widget_destroy(holder_);  // takes the view with it
}

bool PrintJob::cancel() {
  if (dialog_open_ || printing_ || finished_) return false;
  finish(std::nullopt);
  return true;
}

void PrintJob::loaded() {
  if (loaded_ || finished_) return;
  loaded_ = true;
  if (wait_ != 0) {
    g_source_remove(wait_);
    wait_ = 0;
  }
  // The dialog runs a loop of its own: it opens from the main loop, not from inside a signal of
  // the view that is still finishing its load.
  g_idle_add(on_ready, this);
}

void PrintJob::open_dialog() {
  if (finished_) return;
  operation_ = webkit_print_operation_new(view_);
  g_signal_connect(operation_, "failed", G_CALLBACK(on_print_failed), this);
  g_signal_connect(operation_, "finished", G_CALLBACK(on_print_finished), this);
  dialog_open_ = true;
  const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(operation_, parent_);
  dialog_open_ = false;
  if (finished_) return;
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    finish(std::nullopt);
    return;
  }
  printing_ = true;  // "finished" (after "failed" when it failed) ends the job
}

void PrintJob::finish(std::optional<std::string> failure) {
  if (finished_) return;
  finished_ = true;
  Done done = std::move(done_);
  // Deleted from the main loop: this may run inside a signal of the view or the operation.
  g_idle_add(+[](gpointer self) -> gboolean {
    delete static_cast<PrintJob*>(self);
    return G_SOURCE_REMOVE;
  },
             this);
  if (done) done(std::move(failure));
}

void PrintJob::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PrintJob*>(self)->loaded();
}

gboolean PrintJob::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  auto* job = static_cast<PrintJob*>(self);
  // A load stopped after the wait for pictures ran out prints what is there.
  if (job->loaded_ || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  job->finish("The conversation couldn't be laid out for printing: " +
              std::string(error != nullptr ? error->message : "the print view didn't load it") + ".");
  return TRUE;
}

gboolean PrintJob::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* job = static_cast<PrintJob*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The page's own load, once; never a link, a redirect or a window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !job->navigated_) {
    job->navigated_ = true;
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean PrintJob::on_wait_over(gpointer self) {
  auto* job = static_cast<PrintJob*>(self);
  job->wait_ = 0;
  webkit_web_view_stop_loading(job->view_);
  job->loaded();
  return G_SOURCE_REMOVE;
}

gboolean PrintJob::on_ready(gpointer self) {
  static_cast<PrintJob*>(self)->open_dialog();
  return G_SOURCE_REMOVE;
}

void PrintJob::on_print_failed(WebKitPrintOperation*, GError* error, gpointer self) {
  static_cast<PrintJob*>(self)->failure_ =
      "Printing failed: " + std::string(error != nullptr ? error->message : "the printer gave no reason") + ".";
}

void PrintJob::on_print_finished(WebKitPrintOperation*, gpointer self) {
  auto* job = static_cast<PrintJob*>(self);
  if (job->dialog_open_) return;  // the dialog's own answer decides
  job->finish(job->failure_);
}

}  // namespace qm::app
