// The controller library: everything a program needs.
#pragma once

#include "torquill/arguments.h"  // IWYU pragma: export
#include "torquill/controller.h"  // IWYU pragma: export
#include "torquill/error.h"       // IWYU pragma: export
#include "torquill/result.h"      // IWYU pragma: export
#include "torquill/serial_transport.h"  // IWYU pragma: export
#include "torquill/trace.h"       // IWYU pragma: export
#include "torquill/transport.h"   // IWYU pragma: export
#include "torquill/version.h"     // IWYU pragma: export
