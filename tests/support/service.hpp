#pragma once
// The stand-in's in-memory service: answers a request from the state.
#include "support/standin.hpp"

namespace tolvex::testing {

// Called with the state locked.
Answer answer_from_service(ServiceState& state, const RecordedRequest& request);

}  // namespace tolvex::testing
