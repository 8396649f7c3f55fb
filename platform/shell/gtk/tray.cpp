// The tray icon: an AppIndicator with a menu (the indicator protocol has no
// click on the icon itself).

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include "platform/shell/gtk/instance_socket.hpp"
#include "platform/shell/gtk/main_thread.hpp"
#include "platform/shell/gtk/shell.hpp"

namespace qf::shell {

namespace {

// One is allocated per menu entry and freed when its signal handler goes away. The shell is held
// weakly so that a menu entry does not keep it alive, while the shared spec keeps on_menu callable
// after install_tray has returned.
struct MenuItemData {
  std::weak_ptr<gtk::Shell> shell;
  std::shared_ptr<TraySpec> spec;
  std::string id;
};

void activate_cb(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  auto shell = item->shell.lock();
  // An entry chosen after the shell is gone, or in a tray without a menu handler, does nothing.
  if (!shell || !item->spec->on_menu) return;
  item->spec->on_menu(shell, item->id);
}

// The indicator takes its icon by name from a folder: the icon is written
// there as a PNG.
Result<std::pair<std::string, std::string>> icon_file(const Icon& icon, const std::string& name) {
  auto folder = gtk::InstanceSocket::default_folder();
  if (!folder.ok()) return folder.error();
  auto dir = folder.value() / "quillferry-icons";
  ::mkdir(dir.c_str(), 0700);
  // The pixbuf below reads width * height * 4 bytes without a check of its own, so the buffer must
  // match exactly: a 16 by 16 icon needs 1024 bytes.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return Error("invalid tray icon");
  }
  // The pixbuf borrows the pixels (no destroy function is passed), so the icon must outlive it. It
  // is released as soon as the PNG is written.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  auto file = dir / (name + ".png");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The text is copied before g_clear_error frees the message it comes from.
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Error("write tray icon: " + message);
  }
  // The name goes back without ".png", because the indicator looks it up in the folder as an icon
  // name.
  return std::make_pair(dir.string(), name);
}

}  // namespace

Result<void> install_tray(const ApplicationHandlePtr& app, TraySpec spec) {
  auto* shell = gtk::shell_of(app);
  if (shell == nullptr) return Error("no tray without the GTK shell");
  // A std::function must be copyable, and each menu entry needs the spec later, so they all share
  // this one.
  auto shared_spec = std::make_shared<TraySpec>(std::move(spec));
  std::function<Result<void>()> work = [shell, shared_spec]() -> Result<void> {
    // The id also names the icon file: an identifier "a.b" gives "a.b.tray" and the file
    // "a.b.tray.png".
    const std::string id = shell->context().config.identifier.empty() ? "quillferry-tray"
                                                                         : shell->context().config.identifier + ".tray";
    AppIndicator* indicator = app_indicator_new(id.c_str(), "application-x-executable",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // An installed program shows its icon from the theme, found by name.
    if (const auto& themed = shell->themed_icon(); themed && shared_spec->icon) {
      app_indicator_set_icon_theme_path(indicator, themed->theme_dir.c_str());
      app_indicator_set_icon_full(indicator, themed->name.c_str(), shared_spec->tooltip.c_str());
    } else if (shared_spec->icon) {
      auto written = icon_file(*shared_spec->icon, id);
      if (!written.ok()) {
        // Nothing else refers to the indicator yet, so a failed icon write drops it and fails the
        // whole install.
        g_object_unref(indicator);
        return written.error();
      }
      app_indicator_set_icon_theme_path(indicator, written.value().first.c_str());
      app_indicator_set_icon_full(indicator, written.value().second.c_str(), shared_spec->tooltip.c_str());
    }
    app_indicator_set_title(indicator, shared_spec->tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : shared_spec->items) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      auto* data = new MenuItemData{std::static_pointer_cast<gtk::Shell>(shell->shared_from_this()), shared_spec,
                                    entry.id};
      g_signal_connect_data(item, "activate", G_CALLBACK(activate_cb), data,
                            [](gpointer d, GClosure*) { delete static_cast<MenuItemData*>(d); },
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // The indicator shows only entries that are visible widgets, and new GTK widgets start hidden.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator is passive, which means hidden, until this call.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    shell->keep_alive(G_OBJECT(indicator));
    return {};
  };
  return gtk::main_thread::call<void>(std::move(work));
}

}  // namespace qf::shell
