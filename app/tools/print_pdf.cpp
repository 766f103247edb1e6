// qm-print-pdf PAGE.html OUT.pdf: loads a page in a WebKitGTK view and prints it to a PDF file
// through GTK's print-to-file backend, as the window's print does, without a dialog (tests
// only). Exits 0 once the PDF is written; 1 when loading or printing failed; 2 on bad usage.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int status = 1;

void on_print_finished(WebKitPrintOperation*, gpointer) {
  status = 0;
  gtk_main_quit();
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
  std::fprintf(stderr, "qm-print-pdf: printing failed: %s\n", error ? error->message : "?");
  status = 1;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* out = static_cast<const char*>(data);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(out, nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), nullptr);
  g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), nullptr);
  webkit_print_operation_print(op);
  g_object_unref(settings);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "qm-print-pdf: %s didn't load: %s\n", uri, error ? error->message : "?");
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qm-print-pdf PAGE.html OUT.pdf\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream page;
  page << in.rdbuf();
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), argv[2]);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  webkit_web_view_load_html(view, page.str().c_str(), "about:blank");
  gtk_main();
  return status;
}
