// The command line: "-name", "--name", "-name=value" or "-name value"; a boolean takes no separate
// value, and -key takes one only after "=". Parsing stops at the first non-option or after "--".
// Pure; called by start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harlume {

// The access key: off, made at start-up (-key), or given (-key=<text> or HARLUME_KEY).
enum class KeyMode { off, make, given };

// A given key shorter than this (in characters) is refused.
inline constexpr std::size_t shortestGivenKey = 16;

struct Options {
    std::string addr = "0.0.0.0:9460";
    bool headless = false;
    std::string root; // a folder to share, set from the command line; "" to keep the remembered one
    KeyMode key = KeyMode::off;
    std::string givenKey; // for KeyMode::given, blanks at either end removed
};

enum class ParseResult { run, help, error };

struct ParsedOptions {
    ParseResult result = ParseResult::run;
    Options options;
    std::string error; // for ParseResult::error: what was wrong, one line
};

// Parses the arguments after the program name. `keyFromEnvironment` is HARLUME_KEY's value, if
// set: it gives the key unless the command line names one; an empty value counts as unset.
ParsedOptions parseOptions(std::span<const std::string_view> args,
    std::optional<std::string_view> keyFromEnvironment = std::nullopt);

// The usage summary: every option with its usage text and default.
std::string usageText();

} // namespace harlume
