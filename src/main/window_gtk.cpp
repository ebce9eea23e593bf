// The window module on Linux: a GTK 3 top-level window holding a WebKitGTK web view, behind the C
// table of window_module.hpp. The program loads it only to open a window, and calls it from its
// main thread, which also runs the GTK main loop; serving threads never call into GTK.
#include "main/window_module.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <new>

namespace {

class WebViewWindow {
public:
    WebViewWindow()
        : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL))
        , view_(webkit_web_view_new())
    {
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        webkit_settings_set_enable_developer_extras(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_)), FALSE);
        gtk_container_add(GTK_CONTAINER(window_), view_);
        // Closing the window destroys it (the default answer to delete-event); that ends run().
        g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    }

    ~WebViewWindow()
    {
        if (window_ != nullptr)
            gtk_widget_destroy(window_);
    }

    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    void setTitle(const char* title) { gtk_window_set_title(GTK_WINDOW(window_), title); }

    // A default size, not a minimum: the user can still make the window smaller.
    void setSize(int width, int height) { gtk_window_set_default_size(GTK_WINDOW(window_), width, height); }

    void navigate(const char* url) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url); }

    void run()
    {
        if (window_ == nullptr)
            return;
        gtk_widget_show_all(window_);
        gtk_main();
    }

private:
    static void onDestroy(GtkWidget*, gpointer self)
    {
        static_cast<WebViewWindow*>(self)->window_ = nullptr;
        gtk_main_quit();
    }

    GtkWidget* window_;
    GtkWidget* view_;
};

WebViewWindow* self(void* window)
{
    return static_cast<WebViewWindow*>(window);
}

// The desktop entry's name: desktops match the window to the entry, its name and its icon by it.
constexpr const char* applicationId = "org.harlume.Harlume";

void* create(char* why, std::size_t whySize)
{
    g_set_prgname(applicationId);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::snprintf(why, whySize, "GTK cannot open the display");
        return nullptr;
    }
    gtk_window_set_default_icon_name(applicationId);
    auto* window = new (std::nothrow) WebViewWindow;
    if (window == nullptr)
        std::snprintf(why, whySize, "out of memory");
    return window;
}

constexpr HarlumeWindowModule gtkModule = {
    HARLUME_WINDOW_MODULE_VERSION,
    create,
    [](void* w, const char* title) { self(w)->setTitle(title); },
    [](void* w, int width, int height) { self(w)->setSize(width, height); },
    [](void* w, const char* url) { self(w)->navigate(url); },
    [](void* w) { self(w)->run(); },
    [](void* w) { delete self(w); },
};

} // namespace

extern "C" __attribute__((visibility("default"))) const HarlumeWindowModule* harlume_window_module()
{
    return &gtkModule;
}
