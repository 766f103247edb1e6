#include "app/webview.hpp"

#include <cstdio>
#include <functional>
#include <map>

#include "app/command_entry.hpp"
#include "app/context_menu.hpp"
#include "app/navigation.hpp"
#include "app/page_hooks.hpp"
#include "app/placement.hpp"

namespace qm::app {

namespace {

constexpr std::string_view main_label = "main";

// Sets the webview feature named `identifier`; a WebKit without that feature has nothing to set.
void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id != nullptr && identifier == id) webkit_settings_set_feature_enabled(settings, feature, enabled);
  }
  webkit_feature_list_unref(features);
}

std::string interface_page_uri(const GeneratedContext& context) {
  return std::string(interface_origin) + "/" + context.config.windows.front().page;
}

// The names of the webview's stock entries, for the removal table of the context menu.
std::string menu_item_name(WebKitContextMenuAction action) {
  static const std::map<WebKitContextMenuAction, std::string> names = {
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "back"},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "forward"},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload"},
      {WEBKIT_CONTEXT_MENU_ACTION_STOP, "stop"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "openLink"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "openLinkInNewWindow"},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "saveLinkAs"},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "copyLinkLocation"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "openImageInNewWindow"},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "saveImageAs"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "openFrameInNewWindow"},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspectElement"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, "openVideoInNewWindow"},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, "openAudioInNewWindow"},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, "saveVideoAs"},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, "saveAudioAs"},
      {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, "showAllControls"},
      {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, "loop"},
  };
  const auto it = names.find(action);
  return it == names.end() ? std::string() : it->second;
}

// Answers a scheme request on the main thread: status, type, extra headers, body.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One picture request in flight. Whatever happens to the fetch (answered, failed, dropped with
// the runtime), the request is finished exactly once, on the main thread: 404 unless answered.
class PendingPicture {
 public:
  explicit PendingPicture(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingPicture(const PendingPicture&) = delete;
  PendingPicture& operator=(const PendingPicture&) = delete;
  ~PendingPicture() {
    if (request_) answer(std::nullopt);
  }
  void answer(std::optional<Picture> picture) {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (!request) return;
    on_main_thread([request, picture = std::move(picture)]() mutable {
      if (picture) finish_request(request, 200, picture->content_type, {{"Cache-Control", "no-store"}}, std::move(picture->bytes));
      else finish_request(request, 404, "", {}, {});
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
};

}  // namespace

void on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// GObject signal trampolines: each finds the Shell through its user data.
struct ShellSignals {
  static void interface_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->serve_interface(request);
  }
  static void picture_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->serve_picture(request);
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    return static_cast<Shell*>(self)->on_decide_policy(decision, type);
  }
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // window.open() and friends: never a second webview; the address is routed like a link.
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
      static_cast<Shell*>(self)->on_new_window_request(uri);
    return nullptr;
  }
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                               gpointer self) {
    return static_cast<Shell*>(self)->on_context_menu(menu, hit);
  }
  static gboolean call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Shell*>(self)->on_call(value, reply);
    return TRUE;
  }
  // WebKitGTK 4.1 hands a plain script message over as a WebKitJavascriptResult (the JSCValue
  // form is the 6.0 API's); reading it as a JSCValue made every window operation a no-op.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<Shell*>(self)->on_web_process_terminated();
  }
  static void window_op(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<Shell*>(self)->on_window_op(webkit_javascript_result_get_js_value(result));
  }
  static gboolean print(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Shell*>(self)->on_print(value, reply);
    return TRUE;
  }
  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto& press = static_cast<Shell*>(self)->last_press_;
    press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    return FALSE;  // the page still gets the click
  }
  // Connected after the window's own handler: only a key that neither the page (or a frame in
  // it) nor the window used comes here.
  static gboolean unhandled_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    static_cast<Shell*>(self)->on_unhandled_key(event);
    return FALSE;
  }
  static void mouse_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer self) {
    static_cast<Shell*>(self)->on_mouse_target(hit);
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<Shell*>(self)->on_delete() ? TRUE : FALSE;
  }
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Shell*>(self)->view_;
  }
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
  }
};

Shell::Shell(GtkApplication* app, const GeneratedContext& context, StartValues start,
             std::shared_ptr<ShellBackend> backend)
    : app_(app), context_(context), start_(std::move(start)), backend_(std::move(backend)) {
  // WebKit's automation (what WebDriver drives) and its developer extras exist only in test
  // builds and test-only copies; a user's own copy never offers them.
  automation_ = (start_.test_build || start_.test_only) &&
                std::find(start_.args.begin(), start_.args.end(), "--dev-automation") != start_.args.end();
}

Shell::~Shell() = default;

void Shell::create_main_window() {
  if (context_.config.windows.empty()) return;
  const WindowSettings& ws = context_.config.windows.front();

  if (start_.test_only) {
    // A test copy keeps the webview's cache and storage beside its own data.
    const auto base = start_.test_folder / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    web_context_ = webkit_web_context_new();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // The interface's own scheme is a secure context (local storage, module scripts); the
  // picture scheme is secure too, so pictures in the secure page aren't mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(interface_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(interface_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(picture_scheme).c_str());
  webkit_web_context_register_uri_scheme(web_context_, std::string(interface_scheme).c_str(),
                                         ShellSignals::interface_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(picture_scheme).c_str(),
                                         ShellSignals::picture_scheme, this, nullptr);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellSignals::automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  g_signal_connect(content_manager_, "script-message-with-reply-received::qm_call", G_CALLBACK(ShellSignals::call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "qm_call", nullptr);
  g_signal_connect(content_manager_, "script-message-received::qm_window", G_CALLBACK(ShellSignals::window_op), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_, "qm_window");
  g_signal_connect(content_manager_, "script-message-with-reply-received::qm_print", G_CALLBACK(ShellSignals::print), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "qm_print", nullptr);
  // The bridge token reaches the top frame of the interface only: never a subframe (the
  // message body), never another page.
  {
    const std::string source = bridge_token_script(bridge_token_);
    const std::string interface_pages = std::string(interface_scheme) + "://*/*";
    const char* allow[] = {interface_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, start_.test_build || start_.test_only);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Nothing reaches a link's host before the program decides what to do with the link: no
  // name look-ups ahead of time, no connections opened early (a click would otherwise start a
  // TLS handshake with the host even when the link is then refused or left to the browser).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_settings_set_enable_dns_prefetching(settings, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (const char* feature : {"LinkDNSPrefetch", "LinkPreconnect", "LinkPreconnectEarlyHints", "LinkPrefetch",
                              "LinkPreload"}) {
    set_feature(settings, feature, false);
  }
  // Without a graphics processor every composed frame costs every core for tens of
  // milliseconds: compose only the parts of the window that changed.
  if (start_.software_gl) set_feature(settings, "UseDamagingInformationForCompositing", true);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_manager_, "settings", settings, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(ShellSignals::create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(ShellSignals::context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(ShellSignals::button_press), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(ShellSignals::web_process_terminated), this);
  g_signal_connect(view_, "mouse-target-changed", G_CALLBACK(ShellSignals::mouse_target), this);

  keep_page_shortcuts_from_text_bindings(gdk_screen_get_default());
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, ws.title.c_str());
  gtk_window_set_default_size(window_, ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // With the system frame (the configuration's choice on Linux) the window manager, or GTK's own
  // title bar on Wayland, moves, resizes, maximises, minimises and closes the window.
  gtk_window_set_decorated(window_, ws.decorations);
  gtk_window_set_resizable(window_, ws.resizable);
  gtk_widget_set_name(GTK_WIDGET(window_), ws.label.c_str());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(ShellSignals::delete_event), this);
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(ShellSignals::unhandled_key), this);

  start_event_forwarding();
  webkit_web_view_load_uri(view_, interface_page_uri(context_).c_str());
  if (window_state_file_) window_state_ = load_window_state(*window_state_file_);
  if (window_state_) apply_window_state(window_, *window_state_);
  gtk_widget_show_all(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));
  place_main_window(window_);
  if (!start_hidden_) gtk_widget_show(GTK_WIDGET(window_));
}

void Shell::attach_services(std::shared_ptr<AppServices> services,
                            std::optional<std::filesystem::path> window_state_file, bool start_hidden) {
  services_ = std::move(services);
  window_state_file_ = std::move(window_state_file);
  start_hidden_ = start_hidden && !start_.smoke_test;
}

void Shell::keep_window_state() {
  if (!window_ || !window_state_file_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  window_state_ = read_window_state(window_, window_state_);
  save_window_state(*window_state_file_, *window_state_);
}

bool Shell::on_delete() {
  // Before the services exist the window closes the default way.
  if (!services_) return false;
  keep_window_state();
  if (services_->on_close_request()) gtk_widget_hide(GTK_WIDGET(window_));
  return true;
}

void Shell::quit_loop() {
  keep_window_state();
  exit_status_ = 0;
  g_application_quit(G_APPLICATION(app_));
}

void Shell::show_main_window() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void Shell::on_second_instance(const std::vector<std::string>& args) {
  const auto action = second_start_action(args);
  if (!action.show_window) return;
  show_main_window();
  if (action.mailto) backend_->send_app_event(AppEvent{event::ComposeMailto{*action.mailto}});
}

bool Shell::view_on_interface() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_interface_address(uri);
}

void Shell::serve_interface(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto answer = serve_asset(context_.assets, uri ? uri : "", context_.config.production_policy);
  std::vector<std::pair<std::string, std::string>> headers;
  if (answer.content_security_policy) headers.emplace_back("Content-Security-Policy", *answer.content_security_policy);
  finish_request(request, answer.status, answer.content_type, headers, answer.body);
}

void Shell::serve_picture(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const auto q = uri.find('?');
  std::string query = q == std::string::npos ? std::string() : uri.substr(q + 1);
  auto pending = std::make_shared<PendingPicture>(request);
  // The fetch runs on the runtime; its answer comes back through the main loop. An exception
  // or a dropped task still finishes the request (404) through PendingPicture.
  asio::co_spawn(runtime_.executor(), backend_->fetch_remote_picture(std::move(query)),
                 [pending](std::exception_ptr failure, std::optional<Picture> picture) {
                   pending->answer(failure ? std::nullopt : std::move(picture));
                 });
}

bool Shell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    on_new_window_request(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (navigation_allowed(uri)) return FALSE;  // the default: load it
  // Anything else, in the main frame or a subframe (a dropped file too, which the webview would
  // otherwise open as a file: page), never loads in the window.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_new_window_request(const std::string& address) {
  const auto route = route_new_window(address, start_.test_only);
  switch (route.kind) {
    case NewWindowRoute::Kind::compose_mailto:
      backend_->send_app_event(AppEvent{event::ComposeMailto{route.address}});
      break;
    case NewWindowRoute::Kind::test_only_refused:
      std::fprintf(stderr, "%s\n", std::string(test_only_link_line).c_str());
      break;
    case NewWindowRoute::Kind::open_external:
      open_link(route.address);
      break;
    case NewWindowRoute::Kind::drop:
      break;
  }
}

void Shell::open_link(const std::string& address) {
  // The opener checks again: whatever calls it, only these schemes reach the system.
  if (!opener_accepts(address) || start_.test_only) return;
  g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);  // a failure is ignored
}

bool Shell::on_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  if (!context_menu_wanted(webkit_hit_test_result_context_is_editable(hit),
                           webkit_hit_test_result_context_is_selection(hit),
                           webkit_hit_test_result_context_is_link(hit)))
    return TRUE;  // nothing to offer on plain content
  std::vector<MenuEntry> entries;
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    entries.push_back({separator ? "" : menu_item_name(webkit_context_menu_item_get_stock_action(item)), separator,
                       items.size()});
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
  }
  drop_entries_window_refuses(entries);
  strip_context_menu_items(entries);
  webkit_context_menu_remove_all(menu);
  for (const auto& e : entries) webkit_context_menu_append(menu, items[e.tag]);
  for (auto* item : items) g_object_unref(item);
  return entries.empty() ? TRUE : FALSE;
}

void Shell::on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The bridge answers only the interface's own pages, and there only its top frame.
  if (!view_on_interface()) {
    webkit_script_message_reply_return_error_message(reply, std::string(foreign_frame_text).c_str());
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  auto request = read_call_request(json ? json : "");
  g_free(json);
  if (request && !bridge_token_matches(request->token, bridge_token_)) {
    webkit_script_message_reply_return_error_message(reply, std::string(foreign_frame_text).c_str());
    return;
  }
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, request.error().c_str());
    return;
  }
  webkit_script_message_reply_ref(reply);
  // The reply is made in the message's own script context: a value from another context
  // (another virtual machine) is freed by the wrong heap once it is large.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  const bool smoke = start_.smoke_test && request->name == "app.info";
  asio::co_spawn(runtime_.executor(), answer_call(backend_, runtime_.executor(), std::move(*request)),
                 [this, reply, js, smoke](std::exception_ptr failure, CallAnswer answer) {
                   if (failure) answer = {CallAnswer::Kind::shell_error, "qm_call: the call failed"};
                   on_main_thread([this, reply, js, smoke, answer = std::move(answer)] {
                     if (smoke && answer.kind == CallAnswer::Kind::result) {
                       std::fputs("[dev] smoke: the window reached the engine\n", stderr);
                       exit_status_ = 0;
                       g_application_quit(G_APPLICATION(app_));
                     }
                     const std::string text = reply_text(answer);
                     JSCValue* v = jsc_value_new_string(js, text.c_str());
                     webkit_script_message_reply_return_value(reply, v);
                     g_object_unref(v);
                     g_object_unref(js);
                     webkit_script_message_reply_unref(reply);
                   });
                 });
}

void Shell::on_window_op(JSCValue* value) {
  // {op, token}: only the interface's top frame holds the token.
  if (!jsc_value_is_object(value) || !window_) return;
  auto text_property = [&](const char* name) {
    std::string text;
    JSCValue* property = jsc_value_object_get_property(value, name);
    if (property != nullptr && jsc_value_is_string(property)) {
      char* chars = jsc_value_to_string(property);
      text = chars ? chars : "";
      g_free(chars);
    }
    if (property != nullptr) g_object_unref(property);
    return text;
  };
  if (!bridge_token_matches(text_property("token"), bridge_token_)) return;
  const std::string command = "window." + text_property("op");
  if (!command_allowed(context_.config.permissions, command, main_label, "", view_on_interface())) return;
  if (command == "window.minimize") {
    gtk_window_iconify(window_);
  } else if (command == "window.toggleMaximize") {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  } else if (command == "window.close") {
    gtk_window_close(window_);
  } else if (command == "window.startDrag" && last_press_.button != 0) {
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.x_root, last_press_.y_root,
                               last_press_.time);
  }
}

namespace {

// The text of one property of a script message's object; empty when it is missing or no text.
std::string text_property(JSCValue* value, const char* name) {
  std::string text;
  JSCValue* property = jsc_value_object_get_property(value, name);
  if (property != nullptr && jsc_value_is_string(property)) {
    char* chars = jsc_value_to_string(property);
    text = chars ? chars : "";
    g_free(chars);
  }
  if (property != nullptr) g_object_unref(property);
  return text;
}

// Answers a script message in its own context with the bridge's reply text.
void answer_message(WebKitScriptMessageReply* reply, JSCContext* js, const CallAnswer& answer) {
  const std::string text = reply_text(answer);
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

void Shell::on_print(JSCValue* value, WebKitScriptMessageReply* reply) {
  // {html, token}: the print page the interface laid out, from its top frame only.
  if (!view_on_interface() || !jsc_value_is_object(value) ||
      !bridge_token_matches(text_property(value, "token"), bridge_token_)) {
    webkit_script_message_reply_return_error_message(reply, std::string(foreign_frame_text).c_str());
    return;
  }
  JSCContext* js = jsc_value_get_context(value);
  // A print still being prepared gives way to the new one; one whose dialog is open does not.
  if (print_job_ != nullptr && !print_job_->cancel()) {
    answer_message(reply, js, {CallAnswer::Kind::shell_error, "The print dialog is already open."});
    return;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto started = std::make_shared<PrintJob*>(nullptr);
  *started = PrintJob::start(web_context_, window_, text_property(value, "html"),
                             [this, reply, js, started](std::optional<std::string> failure) {
                               if (print_job_ == *started) print_job_ = nullptr;
                               answer_message(reply, js,
                                              failure ? CallAnswer{CallAnswer::Kind::shell_error, *failure}
                                                      : CallAnswer{CallAnswer::Kind::result, "null"});
                               g_object_unref(js);
                               webkit_script_message_reply_unref(reply);
                             });
  print_job_ = *started;
}

void Shell::on_web_process_terminated() {
  if (!window_ || !view_) return;
  if (restarts_.on_terminated(WebProcessRestarts::Clock::now()) == WebProcessRestarts::Answer::reload) {
    std::fputs("The window's web process ended: the interface is loaded again\n", stderr);
    webkit_web_view_load_uri(view_, interface_page_uri(context_).c_str());
    return;
  }
  std::fputs("The window's web process ended again within a minute: Quillmarch offers to quit\n", stderr);
  if (gave_up_) return;  // the message is already up
  gave_up_ = true;
  // A plain GTK message: the page can't show anything any more, and the window is left blank.
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             std::string(web_process_gave_up_title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(web_process_gave_up_detail).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(web_process_gave_up_quit).c_str(), GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), context_.config.product_name.c_str());
  // Quit is the only way on: closing the message quits as well.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     static_cast<Shell*>(self)->quit_loop();
                   }),
                   this);
  show_main_window();
  gtk_widget_show(dialog);
}

void Shell::on_unhandled_key(GdkEventKey* event) {
  // A message body's frame runs no script, so the page never sees the keys pressed in it: the
  // page decides from where its focus is whether the key is one of those.
  if (!view_on_interface()) return;
  const auto key = page_key(event->keyval, static_cast<GdkModifierType>(event->state));
  if (!key) return;
  // WebKit passes only numbers, strings and dictionaries as arguments (a boolean fails the whole
  // call), so each modifier goes as 0 or 1.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "key", "s", key->key.c_str());
  g_variant_dict_insert(&args, "ctrl", "i", key->ctrl ? 1 : 0);
  g_variant_dict_insert(&args, "alt", "i", key->alt ? 1 : 0);
  g_variant_dict_insert(&args, "shift", "i", key->shift ? 1 : 0);
  g_variant_dict_insert(&args, "meta", "i", key->meta ? 1 : 0);
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__quillmarch_key) window.__quillmarch_key(key, ctrl, alt, shift, meta);", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::on_mouse_target(WebKitHitTestResult* hit) {
  if (!view_on_interface()) return;
  const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  std::string shown = hovered_link_text(uri ? uri : "");
  if (shown == hovered_link_) return;
  hovered_link_ = shown;
  // The address travels as an argument, never as part of the script's text: it comes from mail.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "address", "s", shown.c_str());
  webkit_web_view_call_async_javascript_function(view_, "if (window.__quillmarch_link) window.__quillmarch_link(address);",
                                                 -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void Shell::start_event_forwarding() {
  // Subscribed now, before the page exists: an event sent from here on reaches the page in send
  // order; one sent before never does. A receiver more than 256 events behind goes on with the
  // oldest event still kept.
  auto receiver = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(backend_->subscribe_app_events());
  asio::co_spawn(
      runtime_.executor(),
      [this, receiver]() -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await receiver->receive();
          if (std::holds_alternative<runtime::Closed>(next)) co_return;
          if (auto* e = std::get_if<AppEvent>(&next)) {
            // Notifications and the badge's wake-up come before the page hears of the event.
            if (services_) services_->on_event(*e);
            on_main_thread([this, text = api::to_json(*e)] { emit_event(text); });
          }
        }
      },
      asio::detached);
}

void Shell::emit_event(const std::string& text) {
  if (!view_on_interface()) return;
  // The event travels as an argument of the call, never as part of the script's text.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "text", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__quillmarch_event(text);", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace qm::app
