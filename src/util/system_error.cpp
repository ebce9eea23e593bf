/*
 * Pairs errno with the system category; call before errno changes.
 */
#include "util/system_error.hpp"

#include <cerrno>

namespace harlume {

std::error_code lastError()
{
    return {errno, std::system_category()};
}

} // namespace harlume
