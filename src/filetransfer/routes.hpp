// The route table: every path the program serves, the page's included. Filled once by start-up,
// before serving.
#pragma once

#include "filetransfer/resumable_uploads.hpp"
#include "filetransfer/state.hpp"
#include "http/key_gate.hpp"
#include "http/router.hpp"

namespace harlume::filetransfer {

// What the handlers share: the shared state, the resumable uploads, and the port that start-up
// bound (written once before serving starts, read without a lock afterwards), and the key gate
// when the owner turned the key on.
struct Context {
    LanfileState& state;
    ResumableUploads& uploads;
    const int& boundPort;
    const http::KeyGate* key = nullptr;
};

void registerRoutes(http::Router& router, const Context& context);

} // namespace harlume::filetransfer
