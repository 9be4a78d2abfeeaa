#include "login/login.hpp"

namespace tolvex::login {

Status run_login(std::span<const std::string>) { return fail("`tolvex login` is not available yet"); }

}  // namespace tolvex::login
