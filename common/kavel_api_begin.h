/* kavel_api_begin.h: opens the API part of a public header of the common
 * library.  Every public header includes it once, after its own #include
 * lines and before its first declaration, and closes the part with
 * kavel_api_end.h before its last #endif; neither is a header of its own to
 * include anywhere else (no include guard, on purpose: each use opens one
 * part).
 *
 * What is declared between the two is the library's API:
 *   - it has C linkage (extern "C" in C++), so that the headers serve C11
 *     programs as well as C++17 and C++20 ones; a record is named without
 *     "struct" in both (each header typedefs its records);
 *   - the library is compiled with hidden visibility (cmake:
 *     CXX_VISIBILITY_PRESET hidden), so only these names are exported from
 *     libkavelcommon.so; everything else a source file of the library
 *     defines stays inside it.
 * KAVEL_DEFAULT(value) writes a default argument that only C++ sees; C
 * callers pass every argument. */
#ifndef KAVEL_API_MACROS
#define KAVEL_API_MACROS
#ifdef __cplusplus
#define KAVEL_DEFAULT(value) = value
#else
#include <stdbool.h>
#define KAVEL_DEFAULT(value)
#endif
#endif
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif
#ifdef __cplusplus
extern "C" {
#endif
