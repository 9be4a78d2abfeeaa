#pragma once
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tolvex::process {

// Sets up what every command relies on, before it runs: standard input, output and error are
// open (a closed one is opened on the null device, so that nothing opened later takes its number
// and is read or written as if it were the stream), a closed pipe or a file-size limit is an
// ordinary write failure rather than the end of the process, and the process never dumps core,
// since a core file would hold the token and whatever it was sending. Fails only when a closed
// stream cannot be opened: the command must not run then.
Status harden();

// The program's arguments, program name first, as UTF-8 with U+FFFD for what cannot be read:
// `argv` on Unix; on Windows the UTF-16 command line, since `argv` there is the ANSI code page's
// lossy guess.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace tolvex::process
