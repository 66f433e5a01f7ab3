#include "security-layer/container/limits.h"

// The short-limit variant is built with LAYER_LIMIT_DIVISOR=10.
#ifndef LAYER_LIMIT_DIVISOR
#define LAYER_LIMIT_DIVISOR 1
#endif

namespace layer {

platform::http::Limits serverLimits() {
  platform::http::Limits limits;
  limits.read /= LAYER_LIMIT_DIVISOR;
  limits.write /= LAYER_LIMIT_DIVISOR;
  limits.idle /= LAYER_LIMIT_DIVISOR;
  return limits;
}

}  // namespace layer
