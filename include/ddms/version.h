/**
 * @file ddms/version.h
 * @brief The library's version: at compile time (macros) and at run time
 *        (ddms_version()).
 *
 * Plain C, usable from C and C++. The macros give the version of the headers
 * a program was compiled with; ddms_version() gives the version of the
 * library it loaded, which can be newer (a compatible update of the shared
 * library) but never has another major version.
 *
 * The promise of the new interface (ddms_c.h, ddms.hpp): until 1.0 it may
 * change between minor versions, and every change is listed in the guide's
 * migration section (docs/guide/changes.md); from 1.0 on a minor version
 * only adds (functions, constants, fields at the end of growable structs),
 * and a removal or a change needs a new major version. The SONAME is not
 * the major version: it stays libddms.so.0 (the Debian package libddms0),
 * because the legacy interface (ddms.h) in the same library keeps its ABI
 * in every release.
 */
#ifndef DDMS_VERSION_H
#define DDMS_VERSION_H

/** Major version: raised when the new interface removes or changes something (from 1.0 on). */
#define DDMS_VERSION_MAJOR 0
/** Minor version: raised when something is added (and, before 1.0, when the new interface changes). */
#define DDMS_VERSION_MINOR 9
/** Patch version: raised for fixes that change no interface. */
#define DDMS_VERSION_PATCH 0
/** The version as text, "MAJOR.MINOR.PATCH". */
#define DDMS_VERSION_STRING "0.9.0"
/** The version as one comparable number: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define DDMS_VERSION_NUMBER (DDMS_VERSION_MAJOR * 10000 + DDMS_VERSION_MINOR * 100 + DDMS_VERSION_PATCH)

/**
 * @def DDMS_C_API
 * @brief Marks a C entry point of the shared library.
 *
 * Exported when the library itself is built (DDMS_BUILDING), imported from
 * ddms.dll by its users on Windows, nothing for the static library
 * (DDMS_STATIC, which the CMake target ddms::ddms_static defines for its
 * users); visible on ELF and Mach-O.
 */
#if defined(_WIN32)
#if defined(DDMS_STATIC)
#define DDMS_C_API
#elif defined(DDMS_BUILDING)
#define DDMS_C_API __declspec(dllexport)
#else
#define DDMS_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DDMS_C_API __attribute__((visibility("default")))
#else
#define DDMS_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The version of the library that the program loaded.
 *
 * Sends nothing and allocates nothing. Compare it with DDMS_VERSION_STRING
 * to see whether the headers and the loaded library agree.
 *
 * @return "MAJOR.MINOR.PATCH", a static NUL-terminated string owned by the
 *         library, valid for the life of the process; never NULL.
 */
DDMS_C_API const char* ddms_version(void);

#ifdef __cplusplus
}
#endif

#endif /* DDMS_VERSION_H */
