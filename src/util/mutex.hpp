// A mutex that Clang's thread-safety analysis understands, so that members guarded by it are
// checked in the clang build. Compiles to std::mutex everywhere.
#pragma once

#include <mutex>

#if defined(__clang__)
#define HARLUME_TSA(x) __attribute__((x))
#else
#define HARLUME_TSA(x)
#endif

#define CAPABILITY(x) HARLUME_TSA(capability(x))
#define SCOPED_CAPABILITY HARLUME_TSA(scoped_lockable)
#define GUARDED_BY(x) HARLUME_TSA(guarded_by(x))
#define ACQUIRE(...) HARLUME_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HARLUME_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) HARLUME_TSA(requires_capability(__VA_ARGS__))

namespace harlume {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m)
        : m_(m)
    {
        m_.lock();
    }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

} // namespace harlume
