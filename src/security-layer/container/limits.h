#pragma once
// The time limits every server of the layer runs with. The product links limits.cpp as it is;
// the tests of the limits link a variant of that one file with every limit divided by ten.

#include "platform/server/server.h"

namespace layer {

platform::http::Limits serverLimits();

}  // namespace layer
