// The C interface between the program and a window module (window_gtk.cpp on Linux), a shared
// object that the program loads at run time so that serving alone needs no window toolkit.
// The program calls every function from its main thread, and never unloads a module.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Raised whenever the table below changes in any way: a module of another version is refused.
#define HARLUME_WINDOW_MODULE_VERSION 1u
// The one symbol that a window module exports: `const HarlumeWindowModule* harlume_window_module(void)`.
#define HARLUME_WINDOW_MODULE_ENTRY "harlume_window_module"

struct HarlumeWindowModule {
    std::uint32_t version; // stays the first member in every version
    // A new top-level window with developer tools off, or null when none can be shown here; the
    // reason is then written to `why` (cut to `whySize`, always terminated).
    void* (*create)(char* why, std::size_t whySize);
    void (*setTitle)(void* window, const char* title);
    void (*setSize)(void* window, int width, int height);
    void (*navigate)(void* window, const char* url);
    void (*run)(void* window); // returns once the user has closed the window
    void (*destroy)(void* window);
};

using HarlumeWindowModuleEntry = const HarlumeWindowModule* (*)();
}
