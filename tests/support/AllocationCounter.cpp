/*
 * Replaces the C allocation functions, global operator new and delete, and pthread_mutex_lock, so
 * that calls can be counted per thread or large nothrow requests refused. The allocating
 * replacements note the call, then go to glibc's own entry points. The scope objects hold no data:
 * they set state outside themselves, thread-local for the counts and shared by all threads for the
 * size threshold, so counters must not overlap on one thread.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <dlfcn.h>
#include <limits>
#include <new>
#include <pthread.h>
#include <cstdlib>

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void __libc_free (void*);

namespace
{
thread_local bool counting = false;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t lockCount = 0;

std::atomic<std::size_t> failingFromBytes { std::numeric_limits<std::size_t>::max() };

void noteAllocation() noexcept
{
    if (counting)
        ++allocationCount;
}
} // namespace

AllocationCounter::AllocationCounter()
{
    allocationCount = 0;
    lockCount = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter() { counting = false; }
std::size_t AllocationCounter::allocations() const noexcept { return allocationCount; }
std::size_t AllocationCounter::locks() const noexcept { return lockCount; }

extern "C" void* malloc (size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

extern "C" void* calloc (size_t n, size_t size)
{
    noteAllocation();
    return __libc_calloc (n, size);
}

extern "C" void* realloc (void* p, size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}

extern "C" void free (void* p) { __libc_free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using Lock = int (*) (pthread_mutex_t*);
    // Looked up once, on the first call. RTLD_NEXT skips this definition, where a plain call by
    // name would recurse.
    static Lock real = (Lock) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    if (counting)
        ++lockCount;
    return real (m);
}

void* operator new (std::size_t size)
{
    noteAllocation();
    // Calling malloc here would count the request twice. A zero size becomes one byte, so null can
    // only mean failure.
    if (void* p = __libc_malloc (size > 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size) { return operator new (size); }
LargeNothrowAllocationsFail::LargeNothrowAllocationsFail (std::size_t bytes) { failingFromBytes.store (bytes); }
LargeNothrowAllocationsFail::~LargeNothrowAllocationsFail() { failingFromBytes.store (std::numeric_limits<std::size_t>::max()); }

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Counted before the threshold test, so a refused request still adds one. With a threshold of
    // 1000, 999 bytes go through and 1000 return null.
    noteAllocation();
    if (size >= failingFromBytes.load())
        return nullptr;
    return __libc_malloc (size > 0 ? size : 1);
}
void* operator new[] (std::size_t size, const std::nothrow_t& t) noexcept { return operator new (size, t); }
void operator delete (void* p) noexcept { __libc_free (p); }
void operator delete[] (void* p) noexcept { __libc_free (p); }
void operator delete (void* p, std::size_t) noexcept { __libc_free (p); }
void operator delete[] (void* p, std::size_t) noexcept { __libc_free (p); }
