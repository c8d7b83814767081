// The controller library: everything a program needs.
#pragma once

#include "torquill/controller.h"  // IWYU pragma: export
#include "torquill/error.h"       // IWYU pragma: export
#include "torquill/result.h"      // IWYU pragma: export
#include "torquill/trace.h"       // IWYU pragma: export
