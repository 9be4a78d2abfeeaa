#pragma once
#include "core/error.hpp"

namespace tolvex::mcp {

// `tolvex mcp`: serves the tools over standard input and output until the input ends.
Status run_mcp();

}  // namespace tolvex::mcp
