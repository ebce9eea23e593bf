// The window shell on Linux: a GTK 3 top-level window holding a WebKitGTK web view. Created, driven
// and destroyed by main on the main thread, which also runs the GTK main loop; serving threads
// never call into GTK.
#include "main/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace harlume {

namespace {

bool hasEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

class GtkWindowShell final : public WindowShell {
public:
    GtkWindowShell()
        : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL))
        , view_(webkit_web_view_new())
    {
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_)), FALSE);
        gtk_container_add(GTK_CONTAINER(window_), view_);
        // Closing the window destroys it (the default answer to delete-event); that ends run().
        g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    }

    ~GtkWindowShell() override
    {
        if (window_ != nullptr)
            gtk_widget_destroy(window_);
    }

    GtkWindowShell(const GtkWindowShell&) = delete;
    GtkWindowShell& operator=(const GtkWindowShell&) = delete;

    void setTitle(std::string_view title) override
    {
        gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    }

    // A default size, not a minimum: the user can still make the window smaller.
    void setSize(int width, int height) override
    {
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    }

    void navigate(std::string_view url) override
    {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), std::string(url).c_str());
    }

    void run() override
    {
        if (window_ == nullptr)
            return;
        gtk_widget_show_all(window_);
        gtk_main();
    }

private:
    static void onDestroy(GtkWidget*, gpointer self)
    {
        static_cast<GtkWindowShell*>(self)->window_ = nullptr;
        gtk_main_quit();
    }

    GtkWidget* window_;
    GtkWidget* view_;
};

} // namespace

std::unique_ptr<WindowShell> createWindowShell(std::string& whyNot)
{
    // Checked first: without a display GTK would only print warnings of its own.
    if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) {
        whyNot = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
        return nullptr;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        whyNot = "GTK cannot open the display";
        return nullptr;
    }
    return std::make_unique<GtkWindowShell>();
}

} // namespace harlume
