// A stand-in for the window module, built once per kind (FAKE_WORKS, FAKE_REFUSES, FAKE_STALE,
// FAKE_NO_ENTRY). The working one opens no window: it records the calls it gets, which the tests
// read through fake_window_calls().
#include "main/window_module.hpp"

#include <cstdio>
#include <string>

namespace {

std::string calls;

void* create(char* why, std::size_t whySize)
{
#ifdef FAKE_REFUSES
    std::snprintf(why, whySize, "no screen for a fake window");
    return nullptr;
#else
    (void)why;
    (void)whySize;
    calls += "create;";
    return &calls;
#endif
}

void setTitle(void*, const char* title)
{
    calls += std::string("title ") + title + ";";
}
void setSize(void*, int width, int height)
{
    calls += "size " + std::to_string(width) + "x" + std::to_string(height) + ";";
}
void navigate(void*, const char* url)
{
    calls += std::string("navigate ") + url + ";";
}
void run(void*)
{
    calls += "run;";
}
void destroy(void*)
{
    calls += "destroy;";
}

#ifdef FAKE_STALE
constexpr std::uint32_t version = HARLUME_WINDOW_MODULE_VERSION + 1;
#else
constexpr std::uint32_t version = HARLUME_WINDOW_MODULE_VERSION;
#endif

constexpr HarlumeWindowModule fake = {version, create, setTitle, setSize, navigate, run, destroy};

} // namespace

extern "C" {

#ifndef FAKE_NO_ENTRY
const HarlumeWindowModule* harlume_window_module()
{
    return &fake;
}
#else
const HarlumeWindowModule* harlume_window_table()
{
    return &fake;
}
#endif

const char* fake_window_calls()
{
    return calls.c_str();
}
}
