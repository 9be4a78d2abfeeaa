#pragma once
#include <string_view>

// Unbuffered writes to the standard streams. A failed write is ignored: there is nowhere left to
// report it, and SIGPIPE is ignored so a closed pipe cannot end the process.
namespace tolvex::output {

void out(std::string_view bytes);
void err(std::string_view bytes);
// Writes all of `bytes` to `fd`; false when the stream refused them.
bool write_all(int fd, std::string_view bytes);

}  // namespace tolvex::output
