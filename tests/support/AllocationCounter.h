#pragma once

#include <cstddef>

/** Counts heap allocations and mutex locks made by the current thread while a
    scope is active (global operator new, malloc family, pthread_mutex_lock). */
struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();
    std::size_t allocations() const noexcept;
    std::size_t locks() const noexcept;
};

/** While in scope, every nothrow allocation of at least `bytes` fails in every thread, as it
    would with the memory gone; throwing allocations go on as usual. */
struct LargeNothrowAllocationsFail
{
    explicit LargeNothrowAllocationsFail (std::size_t bytes);
    ~LargeNothrowAllocationsFail();
};
