// The program's route table served in-process, for handler tests without a socket or a child
// process: a temporary share, the shared state and the resumable uploads on a clock the test
// moves, and the Host/Origin guard that start-up installs, with the access key when a test turns
// it on. Requests may be served from several test threads at once, as connections are; everything
// else from the test's own thread.
#pragma once

#include "filetransfer/state.hpp"
#include "filetransfer/upload_table.hpp"
#include "http/key_gate.hpp"
#include "http/router.hpp"
#include "support/fake_clock.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::test {

// One request as a handler gets it.
struct Call {
    std::string method = "GET";
    std::string target; // origin form: path, then "?" and the query
    std::string body;
    // Header lines ("Name: value"). "Host: 127.0.0.1" comes first unless a Host is given, and
    // Content-Length follows for a body or a POST or PUT, as the test client sends them.
    std::vector<std::string> headers;
    // The sizes in which the handler's reads get the body (cycled); as much as it asks when empty.
    std::vector<std::size_t> pieces;
};

class HandlerFixture {
public:
    enum class Share { folder, none };

    // `folder`: the share is share(), an empty folder named `shareName`; `none`: no folder has
    // been chosen yet.
    explicit HandlerFixture(Share share = Share::folder, std::string_view shareName = "share");
    ~HandlerFixture();
    HandlerFixture(const HandlerFixture&) = delete;
    HandlerFixture& operator=(const HandlerFixture&) = delete;

    // Serves `call` through the route table and returns the reply as a client would read it; a
    // handler that sends nothing gets the empty reply the connection would send. A HEAD reply has
    // no body.
    Response serve(const Call& call) const;
    // The same with the body taken from `body`; `call.body` then only sets the Content-Length.
    Response serve(const Call& call, http::BodySource& body) const;
    // The same from the peer address `remote` ("host:port") instead of 127.0.0.1.
    Response serveFrom(std::string_view remote, const Call& call) const;
    Response request(std::string_view method, std::string_view target, std::string_view body = {},
        const std::vector<std::string>& headers = {}) const;
    Response postForm(std::string_view target, const std::vector<FormPart>& parts) const;

    // Restarts with the access key on (`key`) or off (nothing), as the options would set it; the
    // key gate runs on the fixture's clock.
    void useKey(std::optional<http::AccessKey> key);
    // The gate while the key is on; nullptr while it is off.
    const http::KeyGate* keyGate() const { return gate_.get(); }

    // A new run of the program over the same share and temporary directory: fresh shared state
    // and uploads that take up the share's records, as start-up does. The clock goes on.
    void restart();

    // The folder holding share/ and tmp/, for files that must lie beside the share.
    const TempDir& dir() const { return dir_; }
    // The shared folder (present with Share::none too, though not shared).
    const std::filesystem::path& share() const { return share_; }
    // The system's temporary directory (TMPDIR) while the fixture lives: relayed files go below it.
    const std::filesystem::path& tmpdir() const { return tmpdir_; }
    // The port that the handlers report as bound; nothing listens there.
    int boundPort() const { return boundPort_; }

    FakeClock& clock() { return clock_; }
    void advance(std::chrono::nanoseconds by) { clock_.advance(by); }
    filetransfer::LanfileState& state() { return *state_; }
    filetransfer::UploadTable& uploads() { return *uploads_; }

private:
    Response serve(const Call& call, http::BodySource& body, std::string_view remote) const;

    TempDir dir_;
    std::filesystem::path share_, tmpdir_;
    std::optional<std::string> savedTmpdir_;
    Share shared_;
    FakeClock clock_;
    int boundPort_ = 8080;
    std::unique_ptr<filetransfer::LanfileState> state_;
    std::unique_ptr<filetransfer::UploadTable> uploads_;
    std::unique_ptr<http::Router> router_;
    std::optional<http::AccessKey> key_;
    std::shared_ptr<http::KeyGate> gate_;
};

} // namespace harlume::test
