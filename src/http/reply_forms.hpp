// The reply forms that every endpoint shares: the JSON reply and the plain-text and JSON error
// replies.
// Called by handlers and the router on their connection's thread.
#pragma once

#include "http/refusal.hpp"
#include "http/reply.hpp"
#include "util/json_writer.hpp"

#include <string_view>

namespace harlume::http {

// Sends `json` (a complete document) as "application/json" with one line feed after it.
void writeJSON(Reply& reply, json::Writer& json);

// Sends `message` and a line feed as text/plain with `status`; headers set earlier stay,
// except Content-Length.
void errorReply(Reply& reply, std::string_view message, unsigned status);
// The same for a refused request.
void errorReply(Reply& reply, const Refusal& refusal);

// Sends {"error": message, "ok": false} as writeJSON does, with `status`, for endpoints whose
// clients read every answer as JSON; headers set earlier stay, except Content-Length.
void jsonErrorReply(Reply& reply, std::string_view message, unsigned status);

} // namespace harlume::http
