// System-call failures as values: the one place where errno becomes an error code. Any thread.
#pragma once

#include <system_error>

namespace harlume {

// The calling thread's errno as an error code of the system category.
std::error_code lastError();

} // namespace harlume
