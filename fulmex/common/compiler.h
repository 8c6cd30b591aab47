// Attributes that the two compilers the engine is built with (g++ for the
// tests, clang for the fuzz build) spell differently.
#pragma once

// Keeps a function out of interprocedural analysis, so that its calls stay
// even when its only effect is one the optimizer cannot see (a prefetch):
// g++ would otherwise take such a function for one without effects and drop
// its calls. clang has no such attribute; it counts a prefetch as an effect,
// so keeping the function out of line is all it needs.
#if defined(__clang__)
#define FULMEX_NO_IPA __attribute__((noinline))
#elif defined(__GNUC__)
#define FULMEX_NO_IPA __attribute__((noipa))
#else
#define FULMEX_NO_IPA
#endif
