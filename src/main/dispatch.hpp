#pragma once
// The single native entry point for the program's own commands.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "main/app.hpp"
#include "settings/settings.hpp"
#include "shell/command.hpp"

namespace vantrel {

// Handles one of the 17 commands and returns true: the inline ones are answered
// before it returns, the others are answered later by the task they run in. Any
// other name returns false and leaves the call untouched.
bool dispatch_command(App& app, CommandCall& call);

// Reads the arguments of one call by key. Failures carry the text the page sees:
// "invalid args `{key}` for command `{command}`: {detail}".
class CommandArgs {
public:
    explicit CommandArgs(const CommandCall& call) : command_(call.name), args_(call.args) {}

    Result<std::string> text(std::string_view key) const;
    // Missing or null means absent.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // Any JSON number, integer or fractional.
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    // A Settings record, as an object or as an array of its values in key order.
    Result<Settings> settings(std::string_view key) const;

private:
    // The value under `key`, or the failure for a missing key or a bytes payload.
    Result<const nlohmann::json*> value(std::string_view key) const;
    // An optional key that is missing or null.
    bool absent(std::string_view key) const;
    std::unexpected<std::string> invalid(std::string_view key, const std::string& detail) const;
    std::unexpected<std::string> mismatch(std::string_view key, const nlohmann::json& found,
                                          std::string_view expected) const;

    const std::string& command_;
    const nlohmann::json& args_;
};

}  // namespace vantrel
