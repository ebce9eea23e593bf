/*
 * Turns a window module into a WindowShell. createWindowShell checks for a display, then passes
 * the first candidate file that exists to loadWindowShell, which opens it, finds its entry point,
 * checks the version and only then asks for a window. The resulting ModuleWindowShell forwards
 * every call through the module's table. Each failure returns at once with its own context text.
 */
#include "main/window_loader.hpp"

#include "main/window_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

namespace harlume {

namespace {

// Owns the window that the module created and gives it back through the same table. Copying is
// deleted because two owners would destroy one window twice.
class ModuleWindowShell final : public WindowShell {
public:
    ModuleWindowShell(const HarlumeWindowModule& module, void* window)
        : module_(module)
        , window_(window)
    {
    }
    ~ModuleWindowShell() override { module_.destroy(window_); }
    ModuleWindowShell(const ModuleWindowShell&) = delete;
    ModuleWindowShell& operator=(const ModuleWindowShell&) = delete;

    // A string_view need not end in a null byte, so a temporary string supplies one; the pointer
    // is valid only during the call.
    void setTitle(std::string_view title) override { module_.setTitle(window_, std::string(title).c_str()); }
    void setSize(int width, int height) override { module_.setSize(window_, width, height); }
    void navigate(std::string_view url) override { module_.navigate(window_, std::string(url).c_str()); }
    void run() override { module_.run(window_); }

private:
    // Refers to the module's own table, which stays valid because the module is never unloaded.
    const HarlumeWindowModule& module_;
    void* window_;
};

// A variable that is set but empty counts as unset.
bool hasEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string dlfcnError()
{
    // dlerror clears the message it returns, so it is called once and its result kept.
    const char* error = ::dlerror();
    return error != nullptr ? error : "unknown error";
}

} // namespace

std::error_code make_error_code(WindowError e)
{
    // Static, because error codes compare their categories by address: every code must point to
    // this one object.
    static const struct : std::error_category {
        const char* name() const noexcept override { return "window"; }
        std::string message(int value) const override
        {
            switch (static_cast<WindowError>(value)) {
            case WindowError::noDisplay: return "no display";
            case WindowError::notBuilt: return "no window support in this build";
            case WindowError::notInstalled: return "window module not installed";
            case WindowError::cannotLoad: return "window module cannot be loaded";
            case WindowError::noEntryPoint: return "window module without entry point";
            case WindowError::otherVersion: return "window module of another interface version";
            case WindowError::cannotOpen: return "window module cannot open a window";
            }
            return "window error";
        }
    } category;
    return {static_cast<int>(e), category};
}

Result<std::unique_ptr<WindowShell>> loadWindowShell(const std::string& path)
{
    // Never closed: a toolkit cannot be unloaded safely once it has started, and a module that is
    // refused costs no more than its mapping.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return Error(WindowError::cannotLoad, "cannot load the window module " + path + ": " + dlfcnError());
    const auto entry
        = reinterpret_cast<HarlumeWindowModuleEntry>(::dlsym(handle, HARLUME_WINDOW_MODULE_ENTRY));
    if (entry == nullptr) {
        return Error(WindowError::noEntryPoint,
            "the window module " + path + " has no " HARLUME_WINDOW_MODULE_ENTRY " entry point");
    }
    const HarlumeWindowModule* module = entry();
    // The version is read before any other member, since the rest of the table has a known layout
    // only when it matches. A module reporting 2 is refused while this program needs 1.
    if (module == nullptr || module->version != HARLUME_WINDOW_MODULE_VERSION) {
        return Error(WindowError::otherVersion,
            "the window module " + path + " is of interface version "
                + (module == nullptr ? std::string("none") : std::to_string(module->version))
                + ", this program needs version " + std::to_string(HARLUME_WINDOW_MODULE_VERSION));
    }
    // Zero-filled, so a module that writes no reason leaves an empty string and the general
    // message below is used.
    std::array<char, 512> why{};
    void* window = module->create(why.data(), why.size());
    if (window == nullptr) {
        why.back() = '\0';
        return Error(WindowError::cannotOpen,
            why[0] != '\0' ? why.data() : "the window module could not open a window");
    }
    return std::unique_ptr<WindowShell>(std::make_unique<ModuleWindowShell>(*module, window));
}

std::vector<std::string> windowModulePaths(std::string_view executable, std::string_view moduleName)
{
    // For "/opt/h/bin/app" and "m.so" this gives "/opt/h/bin/m.so" and "/opt/h/lib/harlume/m.so";
    // the ".." is folded textually, without touching the disk.
    const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
    return {
        (folder / moduleName).lexically_normal().string(),
        (folder / ".." / "lib" / "harlume" / moduleName).lexically_normal().string(),
    };
}

Result<std::unique_ptr<WindowShell>> createWindowShell()
{
    // Checked before loading anything: without a display the toolkit is not worth mapping.
    if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY"))
        return Error(WindowError::noDisplay, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
#ifndef HARLUME_WINDOW_MODULE_NAME
    return Error(WindowError::notBuilt, "this build has no window support");
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Error(ec, "cannot find the window module: /proc/self/exe: " + ec.message());
    const std::vector<std::string> paths = windowModulePaths(self.string(), HARLUME_WINDOW_MODULE_NAME);
    for (const std::string& path : paths) {
        // Existence alone decides: if the first file found fails to load, its error is returned
        // and the next path is not tried.
        if (::access(path.c_str(), F_OK) == 0)
            return loadWindowShell(path);
    }
    return Error(WindowError::notInstalled,
        "the window module is not installed (looked for " + paths.front() + " and " + paths.back() + ")");
#endif
}

} // namespace harlume
