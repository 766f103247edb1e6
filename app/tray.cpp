/*
 * Shows an icon with a menu in the Linux notification area by exporting two D-Bus objects on the
 * session bus and announcing them to the StatusNotifierWatcher. create() fills one Impl and hands
 * GDBus a raw pointer to it; the TrayCalls callbacks answer the host from its fields and pass
 * clicks on to on_click and on_choice. The setters work the other way: they store the new value
 * first and then emit a signal about it. Menu ids are positions in entries plus one, with 0 for
 * the root. Impl has no lock, because GDBus runs the callbacks in the main context that registered
 * the objects.
 */
#include "app/tray.hpp"

#include <unistd.h>

#include <cstdio>

namespace qm::app {

namespace {

// The watcher is told a bus name but no path, so hosts look for the item at this conventional
// path. The menu's path is announced through the item's Menu property.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

// GDBus checks incoming calls against this description before item_call or item_get runs. A
// property added here also needs a branch in Impl::item_property, or reading it fails.
constexpr const char* item_xml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewTitle"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The signatures here and the format strings in menu_call describe the same data, so change them
// together: "(aias)" there reads the two in-arguments of GetGroupProperties, and each reply tuple
// must match the out-arguments.
constexpr const char* menu_xml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
 </interface>
</node>)xml";

// "Ctrl+N" as dbusmenu's shortcut form [["Control", "N"]].
GVariant* shortcut_variant(const std::string& text) {
  // Cuts the text at each plus and renames only "Ctrl". For "Ctrl+N" the first plus is at 4, which
  // gives "Control", and the rest from 5 gives "N". For "Ctrl++" the second round starts at 5,
  // finds the plus right there as the last character, and takes "+" as the key.
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  std::size_t at = 0;
  while (at <= text.size()) {
    auto plus = text.find('+', at);
    // A lone "+" key ("Ctrl++") keeps its plus.
    if (plus == at && plus + 1 == text.size()) plus = std::string::npos;
    std::string part = text.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    if (part == "Ctrl") part = "Control";
    g_variant_builder_add(&keys, "s", part.c_str());
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  // The outer array gets exactly one key combination, because an entry has a single shortcut.
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

// Moves alpha from the end of each pixel to the front: the RGBA bytes 10 20 30 255 become 255 10
// 20 30.
GVariant* pixmaps(const RgbaImage& icon) {
  // ARGB32 in network byte order.
  std::vector<std::uint8_t> argb(static_cast<std::size_t>(icon.width) * icon.height * 4);
  // The double bound copes with a pixel buffer that doesn't match width times height: surplus
  // bytes are dropped, and missing pixels stay zero, which is fully transparent.
  for (std::size_t i = 0; i + 3 < icon.pixels.size() && i + 3 < argb.size(); i += 4) {
    argb[i] = icon.pixels[i + 3];
    argb[i + 1] = icon.pixels[i];
    argb[i + 2] = icon.pixels[i + 1];
    argb[i + 3] = icon.pixels[i + 2];
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // g_variant_new_fixed_array copies the bytes, so argb may go out of scope while the variant
  // lives on.
  g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&b);
}

}  // namespace

// The order fixes the menu ids, and separators count too: "open" is 1, "unread" is 5 and "quit" is
// 8. The first field is what on_choice receives and what set_label searches for.
std::vector<TrayEntry> initial_tray_entries() {
  return {{"open", "Open Quillmarch", "", true},    {"new", "New Message", "Ctrl+N", true},
          {"refresh", "Get New Mail", "F5", true},  {"", "", "", true},
          {"unread", "No unread mail", "", false},  {"", "", "", true},
          {"settings", "Settings\u2026", "Ctrl+,", true}, {"quit", "Quit Quillmarch", "Ctrl+Q", true}};
}

// Lives on the heap, so its address stays the same for as long as the Tray exists; both object
// registrations hold that address as their user data.
struct Tray::Impl {
  GDBusConnection* bus = nullptr;
  std::string id;
  std::string bus_name;
  // For this id and the two registration ids below, 0 means not acquired, which lets the
  // destructor clean up after a create() that stopped halfway.
  guint owner = 0;
  guint item_reg = 0, menu_reg = 0;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  RgbaImage icon;
  std::string tooltip = "Quillmarch";
  std::vector<TrayEntry> entries = initial_tray_entries();
  // Stays at 1, because entries are neither added, removed nor reordered after the start; a label
  // change travels as a property update instead.
  guint32 revision = 1;
  std::function<void(const std::string&)> on_choice;
  std::function<void()> on_click;

  // Doesn't check the index, so the caller must keep it below entries.size(). The result is a
  // floating reference, which the container it is put into takes over.
  GVariant* properties(std::size_t index) const {
    const auto& e = entries[index];
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // A separator carries only its type; label, enabled state and shortcut are left out.
    if (e.id.empty()) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
      if (!e.shortcut.empty()) g_variant_builder_add(&b, "{sv}", "shortcut", shortcut_variant(e.shortcut));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the whole menu as a root with id 0 and one level of children. The entry at index 0 gets
  // id 1, so that it can't be confused with the root.
  GVariant* layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Ending a builder uses it up, so each child needs a fresh one for its empty list of
      // children.
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      g_variant_builder_add(&children, "v",
                            g_variant_new("(i@a{sv}@av)", static_cast<gint32>(i + 1), properties(i), g_variant_builder_end(&none)));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root), g_variant_builder_end(&children));
  }

  // The null destination makes it a broadcast to whoever listens on the bus. A floating `args` is
  // consumed by the call; null stands for a signal without arguments. A failed emit isn't
  // reported.
  void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
  }

  // Makes a new variant on each read, so the host gets the current icon and tooltip. A null result
  // means an unknown name, which item_get turns into a D-Bus error.
  GVariant* item_property(const gchar* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("Communications");
    if (n == "Id") return g_variant_new_string(id.c_str());
    if (n == "Title") return g_variant_new_string("Quillmarch");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps(icon);
    if (n == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // Title "Quillmarch" and the status line as the description, split at the line feed.
      const auto nl = tooltip.find('\n');
      // Without a line feed `nl` is npos, so the whole tooltip becomes the title and the
      // description stays empty. "Quillmarch\n3 unread" gives "Quillmarch" and "3 unread".
      const std::string title = tooltip.substr(0, nl);
      const std::string text = nl == std::string::npos ? "" : tooltip.substr(nl + 1);
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), title.c_str(), text.c_str());
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
  }
};

// Static functions, because GDBus takes plain C callbacks; each gets the Impl back through `data`.
// Tray names this struct as a friend so that it can reach the private Impl type.
struct TrayCalls {
  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    // A left click (Activate) shows the window; the menu is the host's business on a right click.
    if (std::string(method) == "Activate" && impl->on_click) impl->on_click();
    // Every method in the item's description gets an empty reply, including those that do nothing
    // here, because a D-Bus caller waits for an answer. This call also gives up the invocation, so
    // don't touch it afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                            gpointer data) {
    GVariant* v = static_cast<Tray::Impl*>(data)->item_property(name);
    // GDBus expects either a value or a set error from a property getter, so a null value must not
    // leave here without one.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    const std::string m = method;
    // Maps a menu id to its properties: 0 is the root, 1 to entries.size() are the entries, and
    // anything else gives null. The result is floating, so the caller must hand it to a container
    // or sink it.
    const auto entry_props = [&](gint32 id) -> GVariant* {
      if (id == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&b);
      }
      if (id < 1 || static_cast<std::size_t>(id) > impl->entries.size()) return nullptr;
      return impl->properties(static_cast<std::size_t>(id - 1));
    };
    if (m == "GetLayout") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", impl->revision, impl->layout()));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      // The null skips the list of property names; only the ids are read, through an iterator that
      // has to be freed.
      g_variant_get(params, "(aias)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id;
      // Unknown ids are left out of the answer and don't fail the whole call.
      while (g_variant_iter_next(ids, "i", &id))
        if (GVariant* p = entry_props(id)) g_variant_builder_add(&b, "(i@a{sv})", id, p);
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = entry_props(id);
      // The lookup returns a reference of its own, so `value` outlives the dictionary released on
      // the next line. An unknown id and an unknown name both end in the same error.
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // `props` is still floating here; sinking it first turns that into a real reference, which
      // the unref then drops.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // The reply tuple took its own reference, because `value` isn't floating, so the one from
      // the lookup is released here.
      g_variant_unref(value);
    } else if (m == "Event" || m == "EventGroup") {
      // Both forms are gathered into one list and answered before any callback runs, so the host
      // doesn't wait for what a choice sets off. The strings are copied, since "&s" only lends
      // pointers into the message.
      std::vector<std::pair<gint32, std::string>> events;
      if (m == "Event") {
        gint32 id;
        const gchar* kind;
        g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
        events.emplace_back(id, kind);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      } else {
        GVariantIter* iter = nullptr;
        g_variant_get(params, "(a(isvu))", &iter);
        gint32 id;
        const gchar* kind;
        GVariant* v;
        guint32 t;
        // `v` is a new reference on each round and must be released, although the event data isn't
        // used; `kind` is borrowed and must not be freed.
        while (g_variant_iter_next(iter, "(i&svu)", &id, &kind, &v, &t)) {
          events.emplace_back(id, kind);
          g_variant_unref(v);
        }
        g_variant_iter_free(iter);
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&none)));
      }
      for (const auto& [id, kind] : events) {
        // Only "clicked" chooses an entry; other event kinds and ids outside 1 to entries.size()
        // are passed over. The range is checked before the index is formed, so id 0 can't wrap
        // around.
        if (kind != "clicked" || id < 1 || static_cast<std::size_t>(id) > impl->entries.size()) continue;
        const auto& e = impl->entries[static_cast<std::size_t>(id - 1)];
        // The host's own greying out isn't relied on: separators and disabled entries are refused
        // here as well.
        if (!e.id.empty() && e.enabled && impl->on_choice) impl->on_choice(e.id);
      }
    } else if (m == "AboutToShow") {
      // The menu never needs a refresh before it opens, because set_label announces each change as
      // it happens.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantBuilder a, b;
      g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&a), g_variant_builder_end(&b)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }
  // These answers don't depend on the tray's state, so the user data is ignored.
  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                            gpointer) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
};

// Works in a fixed order: find a host, export both objects, request the bus name, then announce
// that name. The objects must be there before the announcement, since the host may read them as
// soon as it hears of the item. Both calls to the watcher block for up to two seconds each.
std::unique_ptr<Tray> Tray::create(std::string id, RgbaImage icon, std::function<void(const std::string&)> on_choice,
                                   std::function<void()> on_click) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // A tray exists only where a watcher has a host that shows items.
  GVariant* hosted = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  // Stays false when the call failed, for example because no watcher runs; the no-auto-start flag
  // keeps the question itself from launching one.
  bool has_host = false;
  if (hosted) {
    GVariant* v = nullptr;
    g_variant_get(hosted, "(v)", &v);
    // The reply is only known to hold some variant, so its type is checked before it is read as a
    // boolean.
    has_host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(hosted);
  }
  if (!has_host) {
    // No Tray owns the connection yet, so it is released by hand. Once impl.bus is set, a plain
    // return is enough, because the destructor does it.
    g_object_unref(bus);
    return nullptr;
  }

  std::unique_ptr<Tray> tray(new Tray());
  auto& impl = *(tray->impl_ = std::make_unique<Impl>());
  impl.bus = bus;
  impl.id = std::move(id);
  impl.icon = std::move(icon);
  impl.on_choice = std::move(on_choice);
  impl.on_click = std::move(on_click);
  impl.item_info = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  impl.menu_info = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  // The null setter fits the descriptions, in which all properties are read-only.
  static const GDBusInterfaceVTable item_vtable{TrayCalls::item_call, TrayCalls::item_get, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{TrayCalls::menu_call, TrayCalls::menu_get, nullptr, {}};
  impl.item_reg = g_dbus_connection_register_object(bus, item_path, impl.item_info->interfaces[0], &item_vtable, &impl,
                                                    nullptr, nullptr);
  impl.menu_reg = g_dbus_connection_register_object(bus, menu_path, impl.menu_info->interfaces[0], &menu_vtable, &impl,
                                                    nullptr, nullptr);
  // A registration id of 0 means failure. Dropping `tray` here undoes whichever of the two
  // succeeded.
  if (!impl.item_reg || !impl.menu_reg) return nullptr;
  // The process id keeps two running copies apart: process 4242 asks for
  // "org.kde.StatusNotifierItem-4242-1".
  impl.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  impl.owner = g_bus_own_name_on_connection(bus, impl.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                            nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                                g_variant_new("(s)", impl.bus_name.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  // Without the watcher's reply the icon wouldn't be shown, so this counts as no tray; the name
  // and both objects are given up with `tray`.
  if (!reply) {
    if (error) g_error_free(error);
    return nullptr;
  }
  g_variant_unref(reply);
  return tray;
}

// Runs before impl_ is freed, which matters because the registrations point into it. The
// connection goes last, since the calls above it still need it.
Tray::~Tray() {
  if (!impl_) return;
  if (impl_->owner) g_bus_unown_name(impl_->owner);
  if (impl_->item_reg) g_dbus_connection_unregister_object(impl_->bus, impl_->item_reg);
  if (impl_->menu_reg) g_dbus_connection_unregister_object(impl_->bus, impl_->menu_reg);
  if (impl_->item_info) g_dbus_node_info_unref(impl_->item_info);
  if (impl_->menu_info) g_dbus_node_info_unref(impl_->menu_info);
  if (impl_->bus) g_object_unref(impl_->bus);
}

// Stores the text for later layout requests and sends just the changed label. For "unread", at
// index 4, the signal carries id 5 with its new label and an empty list of removed properties.
bool Tray::set_label(const std::string& id, const std::string& label) {
  for (std::size_t i = 0; i < impl_->entries.size(); ++i) {
    auto& e = impl_->entries[i];
    // Separators have an empty id, so an empty search text must never match; otherwise it would
    // put a label on the first separator.
    if (e.id != id || id.empty()) continue;
    e.label = label;
    GVariantBuilder updated, removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(i + 1), g_variant_builder_end(&props));
    impl_->emit(menu_path, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated), g_variant_builder_end(&removed)));
    return true;
  }
  return false;
}

// NewToolTip carries no text: the host reads the ToolTip property again. That is why the field is
// set before the signal goes out.
void Tray::set_tooltip(const std::string& text) {
  impl_->tooltip = text;
  impl_->emit(item_path, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

// As with the tooltip, the signal only prompts a new read, and item_property converts the pixels
// then.
void Tray::set_icon(RgbaImage icon) {
  impl_->icon = std::move(icon);
  impl_->emit(item_path, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

}  // namespace qm::app
