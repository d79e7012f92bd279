#pragma once

#include <cstdint>

// The vector vocabulary of the engine and the meters: the register types, the attribute that
// compiles a function for AVX2 with fused multiply-add, and the two ways code reaches it.
//
// - ZEM_CLONED_FOR_AVX2 on a stage loop: compiled for x86-64-v3 and for any x86-64, the loader
//   picks one. One word, no second copy to keep, for loops with nothing to choose.
// - A flag from cpuHasAvx2Fma in front of ZEM_AVX2_FMA functions, where the clones cannot
//   serve: a block that tests run on both paths in one process (usePortableCode), templates
//   (the wavefronts, lanes::forEach), and code that passes 256-bit values between functions.

namespace lanes
{
/** Two doubles (SSE2, present on every x86-64): a stereo sample, or two values of one channel. */
using Doubles = double __attribute__ ((vector_size (16)));
using Bits = int64_t __attribute__ ((vector_size (16)));
/** Four floats (SSE). */
using Floats = float __attribute__ ((vector_size (16)));

/** Four doubles, for code compiled for AVX2 only. */
using Quad = double __attribute__ ((vector_size (32)));
using QuadBits = int64_t __attribute__ ((vector_size (32)));
/** Eight floats, for code compiled for AVX2, or inlined into code for any x86-64 where it
    lowers to two SSE registers. */
using Octet = float __attribute__ ((vector_size (32)));
using OctetBits = int32_t __attribute__ ((vector_size (32)));

/** True where the CPU runs AVX2 and fused multiply-add (every x86-64 with AVX2 has both), found
    once as the program loads, for the code paths that choose between them and the code for any
    x86-64. */
inline const bool cpuHasAvx2Fma = []
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0 && __builtin_cpu_supports ("fma") != 0;
}();
} // namespace lanes

/** Compiles a function for AVX2 and fused multiply-add; call it only where lanes::cpuHasAvx2Fma. */
#define ZEM_AVX2_FMA __attribute__ ((target ("avx2,fma")))

/** Compiles a function twice, for x86-64-v3 (AVX2, fused multiply-add) and for any x86-64; the
    loader picks one for the CPU. For stage loops whose arithmetic the plain code leaves scalar. */
#if defined (__GNUC__) && ! defined (__clang__)
#define ZEM_CLONED_FOR_AVX2 __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#else
#define ZEM_CLONED_FOR_AVX2
#endif
