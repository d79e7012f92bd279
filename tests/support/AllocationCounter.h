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
