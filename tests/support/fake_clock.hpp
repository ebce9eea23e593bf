// Steady and wall time as a test sets them, for the shared state and the resumable uploads: both
// start at the real time and move only by `advance`, together. Read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace harlume::test {

class FakeClock {
public:
    std::chrono::steady_clock::time_point steady() const { return steadyStart_ + offset(); }
    std::chrono::system_clock::time_point wall() const
    {
        return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
    }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

    // The two clocks as the state and the uploads take them; the clock must outlive them.
    std::function<std::chrono::steady_clock::time_point()> steadyFn() const
    {
        return [this] { return steady(); };
    }
    std::function<std::chrono::system_clock::time_point()> wallFn() const
    {
        return [this] { return wall(); };
    }

private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_.load()); }

    const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
    const std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::now();
    std::atomic<std::int64_t> offset_ = 0;
};

} // namespace harlume::test
