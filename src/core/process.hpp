#pragma once

namespace tolvex::process {

// Sets up what every command relies on, before it runs: a closed pipe or a file-size limit is an
// ordinary write failure rather than the end of the process, and the process never dumps core,
// since a core file would hold the token and whatever it was sending.
void harden();

}  // namespace tolvex::process
