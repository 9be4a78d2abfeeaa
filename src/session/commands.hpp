#pragma once
#include <string_view>

#include "core/error.hpp"

// The terminal commands for one's own work sessions.
namespace tolvex::session {

// `tolvex start [--no-plate] <intent>`, given the words after `start` joined by single spaces.
Status run_start(std::string_view text);

// `tolvex stop|pause|resume|status`: verb is "close", "pause", "resume" or "status".
Status run_session_verb(std::string_view verb);

// `tolvex whoami`
Status run_whoami();

}  // namespace tolvex::session
