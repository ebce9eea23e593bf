// A mutex that Clang's thread-safety analysis understands, so that members guarded by it are
// checked in the clang build. Compiles to std::mutex everywhere.
#pragma once

#include <mutex>

#if defined(__clang__)
#define HARLUME_TSA(x) __attribute__((x))
#else
#define HARLUME_TSA(x)
#endif

#define HARLUME_CAPABILITY(x) HARLUME_TSA(capability(x))
#define HARLUME_SCOPED_CAPABILITY HARLUME_TSA(scoped_lockable)
#define HARLUME_GUARDED_BY(x) HARLUME_TSA(guarded_by(x))
#define HARLUME_ACQUIRE(...) HARLUME_TSA(acquire_capability(__VA_ARGS__))
#define HARLUME_RELEASE(...) HARLUME_TSA(release_capability(__VA_ARGS__))
#define HARLUME_REQUIRES(...) HARLUME_TSA(requires_capability(__VA_ARGS__))

namespace harlume {

class HARLUME_CAPABILITY("mutex") Mutex {
public:
    void lock() HARLUME_ACQUIRE() { m_.lock(); }
    void unlock() HARLUME_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

class HARLUME_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) HARLUME_ACQUIRE(m)
        : m_(m)
    {
        m_.lock();
    }
    ~MutexLock() HARLUME_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

} // namespace harlume
