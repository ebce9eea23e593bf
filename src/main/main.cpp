// The program's entry: builds the shared state, reads the command line, binds the first free port
// of twenty, announces it, and serves, headless or behind the window.
#include "filetransfer/access.hpp"
#include "filetransfer/lan_ips.hpp"
#include "filetransfer/qr_text.hpp"
#include "filetransfer/state.hpp"
#include "http/server.hpp"
#include "main/descriptor_limit.hpp"
#include "main/lan_urls.hpp"
#include "main/last_catch.hpp"
#include "main/listen_address.hpp"
#include "main/options.hpp"
#include "main/port_probe.hpp"
#include "main/routes.hpp"
#include "main/window.hpp"
#include "util/clean_path.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace harlume;

void writeStandardError(std::string_view text)
{
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The port line goes straight to the descriptor so that a parent reads it at once.
void announcePort(int port)
{
    const std::string line = "HARLUME_PORT=" + std::to_string(port) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// The folder given with -root, made absolute; "" after a message when it is not a folder.
std::string checkedShareFolder(const std::string& folder)
{
    if (!isDirectory(folder)) {
        writeStandardError("harlume: -root " + folder + ": not an existing folder\n");
        return {};
    }
    if (folder.front() == '/')
        return cleanPath(folder);
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        writeStandardError("harlume: -root " + folder + ": cannot resolve the working directory\n");
        return {};
    }
    return cleanPath(std::string(cwd.data()) + "/" + folder);
}

bool standardErrorIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

// The gate of the access key that the options ask for, made or given; nothing when it is off.
Result<std::shared_ptr<http::KeyGate>> keyGate(const Options& options)
{
    if (options.key == KeyMode::off)
        return std::shared_ptr<http::KeyGate>();
    if (options.key == KeyMode::given)
        return filetransfer::newKeyGate(http::AccessKey(options.givenKey, http::KeyOrigin::given));
    Result<http::AccessKey> made = http::AccessKey::make();
    if (!made)
        return made.error();
    return filetransfer::newKeyGate(std::move(made).value());
}

// A key made at start-up is shown only in the window and on a terminal: without both, nobody could
// ever type it.
constexpr std::string_view unseenKeyMessage
    = "harlume: -key: a key made at start-up would be shown nowhere (no window, and standard error is "
      "not a terminal); give the key with -key=<text> or HARLUME_KEY\n";

// Where phones should go: the page's URL at each LAN address, and on a terminal the first one as
// a QR code to scan off the screen. `fragment` carries the key, on a terminal only.
void logLanUrls(const std::optional<std::vector<std::string>>& ips, int port, const std::string& fragment)
{
    for (const std::string& message : lanUrlMessages(ips, port, fragment))
        logLine(message);
    if (!ips || ips->empty() || !standardErrorIsTerminal())
        return;
    const std::string url = pageUrl(ips->front(), port, fragment);
    if (const std::optional<std::string> code = filetransfer::qrTerminalText(url))
        logLine("[harlume] scan to open " + url + " on a phone:\n" + *code);
}

// Why serving stopped, for its log line: serving returns only when accepting fails for good.
std::string whyServingEnded(const Status& served)
{
    return served ? "serving ended" : served.error().describe();
}

[[noreturn]] void serveHeadless(boost::asio::ip::tcp::acceptor& listener, const http::Router& router)
{
    logLine(whyServingEnded(http::serve(listener, router)));
    // As in window mode: connection threads may still run, so nothing is torn down under them.
    std::_Exit(1);
}

int run(int argc, char** argv)
{
    const std::unique_ptr<filetransfer::LanfileState> state = filetransfer::newLanfileState();
    const std::optional<DescriptorLimit> files = raiseDescriptorLimit();

    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const char* keyVariable = std::getenv("HARLUME_KEY");
    const ParsedOptions parsed
        = parseOptions(args, keyVariable ? std::optional<std::string_view>(keyVariable) : std::nullopt);
    // The key is read once; the folder dialog and the window's web processes need not inherit it.
    ::unsetenv("HARLUME_KEY"); // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    if (parsed.result == ParseResult::help) {
        writeStandardError(usageText());
        return 0;
    }
    if (parsed.result == ParseResult::error) {
        writeStandardError(parsed.error + "\n" + usageText());
        return 2;
    }
    const Options& options = parsed.options;
    if (options.key == KeyMode::make && options.headless && !standardErrorIsTerminal()) {
        writeStandardError(unseenKeyMessage);
        return 2;
    }
    if (!options.root.empty()) {
        const std::string folder = checkedShareFolder(options.root);
        if (folder.empty())
            return 2;
        state->setRoot(folder);
    }

    const ListenAddress listen = parseListenAddress(options.addr, "0.0.0.0", 9460);

    Result<std::shared_ptr<http::KeyGate>> gate = keyGate(options);
    if (!gate) {
        logLine("[harlume] cannot make a key: " + gate.error().describe());
        return 1;
    }
    filetransfer::UploadTable uploads;
    uploads.recover(state->getRoot());

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io);
    const Result<int> probe = probePorts(listener, listen.host, listen.port);
    if (!probe) {
        logLine("[harlume] " + std::to_string(listen.port) + "\u2013"
            + std::to_string(triedPort(listen.port, portTries - 1)) + " 端口都绑不上："
            + probe.error().describe());
        return 1;
    }
    const int boundPort = *probe;
    http::Router router;
    http::RequestGuard guard = http::RequestGuard::forThisComputer();
    if (*gate) {
        (*gate)->renameCookie(filetransfer::cookieNameFor(boundPort));
        guard.requireKey(*gate);
    }
    router.setGuard(std::move(guard));
    registerRoutes(router, {*state, uploads, boundPort, gate->get()});
    // Looked up before the port line, so that a parent that reads the line finds no descriptor of
    // the look-up still open.
    const std::optional<std::vector<std::string>> ips = filetransfer::lanIPs();
    announcePort(boundPort);
    const std::string port = std::to_string(boundPort);
    // The key rides in the URLs only where no file or journal can keep it.
    const std::string keyInUrl = *gate ? filetransfer::keyFragment((*gate)->key()) : std::string();
    const std::string shownKey = standardErrorIsTerminal() ? keyInUrl : std::string();
    logLine("[harlume] 本机 http://127.0.0.1:" + port + "/" + shownKey + " ；手机同网 http://<本机IP>:" + port
        + "/" + shownKey);
    if (*gate && shownKey.empty())
        logLine("[harlume] a key is required: the page asks for it (it is not shown here, since standard "
                "error is not a terminal)");
    logLanUrls(ips, boundPort, shownKey);
    if (files && !lowLimitMessage(*files).empty())
        logLine(lowLimitMessage(*files));

    if (options.headless)
        serveHeadless(listener, router);

    Result<std::unique_ptr<WindowShell>> created = createWindowShell();
    if (!created) {
        // The context says it all, file included; the code only tells the kind.
        logLine("[harlume] no window (" + created.error().context() + "); serving headless");
        if (options.key == KeyMode::make && !standardErrorIsTerminal()) {
            writeStandardError(unseenKeyMessage);
            std::_Exit(2);
        }
        serveHeadless(listener, router);
    }
    std::unique_ptr<WindowShell> window = std::move(created).value();

    // An exception ends serving as an error does: the window stays open.
    std::thread([&listener, &router] {
        std::string why;
        try {
            why = whyServingEnded(http::serve(listener, router));
        } catch (...) {
            why = describeException(std::current_exception());
        }
        logLine("[harlume] http server 退出：" + why);
    }).detach();

    window->setTitle("Harlume");
    window->setSize(1100, 820);
    window->navigate("http://127.0.0.1:" + port + "/" + keyInUrl);
    window->run();
    window.reset();
    // The serving thread still runs; leaving without unwinding keeps it from outliving what it uses.
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    return runOrExit([&] { return run(argc, argv); });
}
