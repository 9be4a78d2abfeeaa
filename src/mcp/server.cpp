#include "mcp/server.hpp"

namespace tolvex::mcp {

Status run_mcp() { return fail("`tolvex mcp` is not available yet"); }

}  // namespace tolvex::mcp
