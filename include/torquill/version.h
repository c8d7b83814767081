// The library's version, for code that must build against more than one:
//
//     #if TORQUILL_VERSION >= 200   // 0.2.0 or newer
//
// The shared library's SONAME carries MAJOR.MINOR until 1.0 (each 0.y may
// change the API and the ABI), MAJOR from 1.0 on (docs/cpp.md).
#pragma once

#define TORQUILL_VERSION_MAJOR 0
#define TORQUILL_VERSION_MINOR 2
#define TORQUILL_VERSION_PATCH 0
// MAJOR * 10000 + MINOR * 100 + PATCH.
#define TORQUILL_VERSION (TORQUILL_VERSION_MAJOR * 10000 + TORQUILL_VERSION_MINOR * 100 + TORQUILL_VERSION_PATCH)
