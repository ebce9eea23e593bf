/*
 * Checks that a window module is loaded from a shared library, that each way of failing gives its
 * own error kind and reason, and that a working module receives the calls made on the window.
 * Small fake modules stand in for real ones, so no screen is needed. The last test checks only the
 * list of places to look and loads nothing.
 */
#include "main/window_loader.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <vector>

namespace harlume {
namespace {

std::string fakeModule(const std::string& kind)
{
    return std::string(HARLUME_FAKE_WINDOW_MODULES) + "/fake_window_" + kind + ".so";
}

TEST(ModuleLoader, EachRefusalNamesItsReason)
{
    const std::string notAModule = std::string(HARLUME_FAKE_WINDOW_MODULES) + "/not-a-module.so";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(notAModule) << "plain text\n";
    // The reason is matched by fragments, since part of the text comes from the system's loader
    // and its full wording is not fixed.
    struct Case {
        std::string path;
        WindowError kind;
        std::vector<std::string> reasonHas;
    };
    const std::vector<Case> cases = {
        {fakeModule("missing"), WindowError::cannotLoad,
            {"cannot load the window module " + fakeModule("missing"), "No such file"}},
        {notAModule, WindowError::cannotLoad, {"cannot load the window module " + notAModule}},
        {fakeModule("no_entry"), WindowError::noEntryPoint,
            {fakeModule("no_entry"), "has no harlume_window_module entry point"}},
        {fakeModule("stale"), WindowError::otherVersion,
            {fakeModule("stale"), "interface version 2, this program needs version 1"}},
        {fakeModule("refuses"), WindowError::cannotOpen, {"no screen for a fake window"}},
    };
    for (const Case& c : cases) {
        const Result<std::unique_ptr<WindowShell>> loaded = loadWindowShell(c.path);
        ASSERT_FALSE(loaded.ok()) << c.path;
        EXPECT_EQ(loaded.error().code(), c.kind) << loaded.error().context();
        for (const std::string& part : c.reasonHas) {
            EXPECT_NE(loaded.error().context().find(part), std::string::npos)
                << "reason: " << loaded.error().context() << "\nwanted: " << part;
        }
    }
}

TEST(ModuleLoader, DrivesAWorkingModuleThroughItsTable)
{
    const std::string path = fakeModule("works");
    Result<std::unique_ptr<WindowShell>> loaded = loadWindowShell(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().context();
    std::unique_ptr<WindowShell> window = std::move(loaded).value();
    window->setTitle("Harlume");
    window->setSize(1100, 820);
    window->navigate("http://127.0.0.1:9460/");
    window->run();
    // Destroyed before the log is read, so that "destroy;" is part of it.
    window.reset();

    // RTLD_NOLOAD returns a handle only if the library is still resident. A plain dlopen could
    // load a fresh copy with an empty log and hide an unload.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the module was unloaded";
    const auto calls = reinterpret_cast<const char* (*)()>(::dlsym(handle, "fake_window_calls"));
    ASSERT_NE(calls, nullptr);
    // One string checks the order, the arguments and that each call came exactly once.
    EXPECT_STREQ(calls(), "create;title Harlume;size 1100x820;navigate http://127.0.0.1:9460/;run;destroy;");
    ::dlclose(handle);
}

TEST(ModuleLoader, LooksBesideTheProgramThenInItsLibraryFolder)
{
    EXPECT_EQ(windowModulePaths("/usr/bin/harlume", "w.so"),
        (std::vector<std::string>{"/usr/bin/w.so", "/usr/lib/harlume/w.so"}));
    // The library folder is found beside the program's own folder, whatever that is called:
    // "build" is replaced just as "bin" is.
    EXPECT_EQ(windowModulePaths("/home/me/src/build/harlume", "w.so"),
        (std::vector<std::string>{"/home/me/src/build/w.so", "/home/me/src/lib/harlume/w.so"}));
}

} // namespace
} // namespace harlume
