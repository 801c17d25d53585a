// Module-level functions, in registration order.
#pragma once

#include <span>

#include "capi.hpp"

namespace tarnel::py {

// The nine building-block functions (rank transform, buckets, packing, norms).
std::span<PyMethodDef> building_block_functions();

}  // namespace tarnel::py
