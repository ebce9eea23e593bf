// The command line: "-name", "--name", "-name=value" or "-name value"; a boolean takes no separate
// value. Parsing stops at the first non-option or after "--". Pure; called by start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace harlume {

struct Options {
    std::string addr = "0.0.0.0:9460";
    bool headless = false;
    std::string root; // a folder to share, set from the command line; "" to keep the remembered one
};

enum class ParseResult { run, help, error };

struct ParsedOptions {
    ParseResult result = ParseResult::run;
    Options options;
    std::string error; // for ParseResult::error: what was wrong, one line
};

// Parses the arguments after the program name.
ParsedOptions parseOptions(std::span<const std::string_view> args);

// The usage summary: every option with its usage text and default.
std::string usageText();

} // namespace harlume
