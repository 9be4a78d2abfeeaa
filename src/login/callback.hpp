#pragma once
#include <optional>
#include <string>
#include <string_view>

// What the loopback listener makes of one browser request, and what it answers.
namespace tolvex::login {

// The one-time code carried by an HTTP request line, or nullopt when the line is not a callback
// with a usable code. Pure; any bytes are accepted (bytes that are not UTF-8 never count as white
// space).
std::optional<std::string> callback_code(std::string_view request_line);

// The whole HTTP response for a request: the signed-in page when it carried a code, else 404.
std::string callback_answer(bool accepted);

}  // namespace tolvex::login
