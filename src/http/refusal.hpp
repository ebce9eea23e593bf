// A request refused: the status and the text of the error reply that answers it. A handler's checks
// return it as their failure (`Result<T, Refusal>`), and the handler sends it with errorReply.
#pragma once

#include <string>

namespace harlume::http {

struct Refusal {
    unsigned status = 400;
    std::string message;
};

} // namespace harlume::http
