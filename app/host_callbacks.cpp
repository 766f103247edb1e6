/*
 * Fills the back end's callbacks with GLib and GTK calls. A file is opened by handing its URI to
 * the desktop's default program. Showing a file asks the file manager over the session bus and
 * falls back to opening the parent folder when that call fails. The save dialog runs on the main
 * thread while the calling thread waits on a future for the choice.
 */
#include "app/host_callbacks.hpp"

#include <gtk/gtk.h>

#include <future>

#include "app/navigation.hpp"
#include "app/webview.hpp"

namespace qm::app {

namespace {

// Copies the message before freeing the error, so the caller must not use `error` afterwards.
// `fallback` covers a failed call that set no error.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) return std::unexpected(take_error(error, "the file couldn't be opened"));
  return {};
}

std::expected<void, std::string> reveal_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected("There's no file to show.");
  std::error_code ec;
  // The fallback below opens the parent folder, and the parent of a bare "a.txt" would be an empty
  // path.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::exists(absolute, ec)) return std::unexpected(absolute.string() + " doesn't exist.");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error, "the session bus isn't there"));
  GFile* file = g_file_new_for_path(absolute.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  const char* uris[] = {uri, nullptr};
  // The format reads `uris` up to its null entry, then one more string. The wait ends after 5000
  // ms, so a file manager that doesn't answer delays the fallback by no more than that.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  // Without a file manager on the bus, the folder itself opens.
  g_clear_error(&error);
  return open_path(absolute.parent_path());
}

std::optional<std::filesystem::path> choose_save_path(const std::string& suggested_name) {
  // A promise can't be copied, but the lambda can hold a copy of this pointer, which keeps the
  // promise alive until the main thread has set it.
  auto result = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = result->get_future();
  on_main_thread([suggested_name, result] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // A choice that isn't a file-system path (a remote location) counts as none.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    // Reached after a cancel too, with an empty value, because the calling thread is waiting for
    // an answer either way.
    result->set_value(std::move(chosen));
  });
  return future.get();
}

void install_host_callbacks(api::ApiCore& core, bool test_only) {
  // The flag is captured by value because the callback runs after this function has returned.
  core.link_opener = [test_only](const std::string& url) {
    if (test_only || !opener_accepts(url)) return;
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);  // a failure is ignored
  };
  core.open_file = [](const std::filesystem::path& path) { return open_path(path); };
  core.show_in_folder = [](const std::filesystem::path& path) { return reveal_path(path); };
  core.ask_save_location = [](const std::string& suggested) { return choose_save_path(suggested); };
}

}  // namespace qm::app
