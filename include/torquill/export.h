// TORQUILL_API marks what the shared library exports: the public classes and
// functions of these headers, nothing else. A static build defines
// TORQUILL_STATIC (the CMake target and the pkg-config file pass it on).
#pragma once

#if defined(TORQUILL_STATIC)
#define TORQUILL_API
#elif defined(_WIN32)
#if defined(TORQUILL_BUILDING)
#define TORQUILL_API __declspec(dllexport)
#else
#define TORQUILL_API __declspec(dllimport)
#endif
#else
#define TORQUILL_API __attribute__((visibility("default")))
#endif
