// What the handlers share: the shared state, the resumable uploads, the port that start-up bound,
// and the key gate when the owner turned the key on. Built once by start-up, then read by every
// request thread.
#pragma once

#include "filetransfer/state.hpp"
#include "filetransfer/upload_table.hpp"
#include "http/key_gate.hpp"

namespace harlume::filetransfer {

struct Context {
    LanfileState& state;
    UploadTable& uploads;
    int boundPort = 0;
    const http::KeyGate* key = nullptr;
};

} // namespace harlume::filetransfer
