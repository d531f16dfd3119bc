/*
 * Turns an argument list into a ClaudeCommandLine, or throws a CommandLineError at the first thing
 * it refuses. The parser looks each option up in a table, whose arity decides how many of the
 * following arguments belong to it, and store() then puts the values into the result. An option
 * therefore needs a table entry to be accepted and a branch in store() to have an effect. Options
 * and the prompt may come in any order. Combinations are checked only after all arguments are
 * read, so an unknown option or a missing value is reported before them.
 */
#include "testing/scripted_claude/claude_command_line.h"

#include <algorithm>
#include <cctype>

namespace zellori::scripted {
namespace {

// How an option takes its value, as in the real tool's option parser: a variadic option takes
// every following argument up to the next one that begins with "-", so a prompt given after it
// as an argument would be swallowed.
enum class Arity { flag, value, optionalValue, variadic };

// `names` holds each accepted spelling, compared exactly; `usage` is the form that error messages
// quote.
struct OptionSpec {
    std::vector<std::string> names;
    std::string usage;
    Arity arity;
};

const std::vector<OptionSpec>& optionSpecs() {
    static const std::vector<OptionSpec> specs = {
        {{"-p", "--print"}, "-p, --print", Arity::flag},
        {{"--verbose"}, "--verbose", Arity::flag},
        {{"--strict-mcp-config"}, "--strict-mcp-config", Arity::flag},
        {{"--output-format"}, "--output-format <format>", Arity::value},
        {{"--mcp-config"}, "--mcp-config <configs...>", Arity::variadic},
        {{"--tools"}, "--tools <tools...>", Arity::variadic},
        {{"--allowedTools", "--allowed-tools"},
         "--allowedTools, --allowed-tools <tools...>",
         Arity::variadic},
        {{"-r", "--resume"}, "-r, --resume [value]", Arity::optionalValue},
        {{"--session-id"}, "--session-id <uuid>", Arity::value},
        // Taken and left alone: nothing the script sets there changes what is scripted.
        {{"--settings"}, "--settings <file-or-json>", Arity::value},
    };
    return specs;
}

// Returns a pointer into the static table, valid for the rest of the program, or null for an
// unknown name.
const OptionSpec* findOption(const std::string& name) {
    for (const OptionSpec& spec : optionSpecs()) {
        if (std::find(spec.names.begin(), spec.names.end(), name) != spec.names.end()) {
            return &spec;
        }
    }
    return nullptr;
}

bool startsWithDash(const std::string& text) {
    return !text.empty() && text[0] == '-';
}

// Tool lists are comma- or space-separated within one argument too.
void appendToolNames(std::vector<std::string>& names, const std::string& argument) {
    std::string name;
    // The added comma ends the last name, so no extra step is needed after the loop. "Read, Bash"
    // gives "Read" and "Bash"; the empty piece between comma and space is dropped.
    for (char c : argument + ",") {
        if (c == ',' || c == ' ') {
            if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
        } else {
            name += c;
        }
    }
}

// `name` is the spelling that was typed, so each alias has to be tested here. values.at(0) is
// there for the options that require a value, because the parser has already thrown when it was
// missing.
void store(ClaudeCommandLine& line, const std::string& name,
           const std::vector<std::string>& values) {
    if (name == "--print" || name == "-p") {
        line.print = true;
    } else if (name == "--verbose") {
        line.verbose = true;
    } else if (name == "--strict-mcp-config") {
        line.strictMCPConfig = true;
    } else if (name == "--output-format") {
        line.outputFormat = values.at(0);
    } else if (name == "--mcp-config") {
        line.mcpConfigs.insert(line.mcpConfigs.end(), values.begin(), values.end());
    } else if (name == "--tools") {
        // Set before the values are read, so that an option naming no tools leaves an empty list,
        // distinct from an absent option. It also discards the list of an earlier --tools, whereas
        // --allowedTools adds up.
        line.tools.emplace();
        for (const std::string& value : values) {
            appendToolNames(*line.tools, value);
        }
    } else if (name == "--allowedTools" || name == "--allowed-tools") {
        for (const std::string& value : values) {
            appendToolNames(line.allowedTools, value);
        }
    } else if (name == "--resume" || name == "-r") {
        // An empty text stands for --resume without a value; it is refused after parsing, unlike
        // an absent option.
        line.resume = values.empty() ? std::string() : values.at(0);
    } else if (name == "--session-id") {
        line.sessionId = values.at(0);
    }
}

}  // namespace

// Checks the 8-4-4-4-12 layout only: hex digits of either case, hyphens at 8, 13, 18 and 23.
// Version and variant digits are not looked at.
bool isUUID(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char can hold.
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

ClaudeCommandLine parseClaudeCommandLine(const std::vector<std::string>& arguments) {
    ClaudeCommandLine line;
    std::vector<std::string> positionals;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Everything after "--" is positional, even when it begins with a dash; this is how such a
        // prompt can be given as an argument.
        if (argument == "--") {
            positionals.insert(positionals.end(), arguments.begin() + i + 1, arguments.end());
            break;
        }
        // A lone "-" and an empty argument count as positionals, not as options.
        if (!startsWithDash(argument) || argument == "-") {
            positionals.push_back(argument);
            continue;
        }
        // Only long options are split at "=": "--output-format=stream-json" becomes the name and
        // "stream-json", while "-r=x" is looked up whole and is unknown. Without "=" the position
        // is npos, and substr() returns the whole argument.
        size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
        std::string name = argument.substr(0, equals);
        const OptionSpec* spec = findOption(name);
        if (spec == nullptr) {
            throw CommandLineError("error: unknown option '" + name + "'");
        }
        std::vector<std::string> values;
        if (equals != std::string::npos) {
            if (spec->arity == Arity::flag) {
                throw CommandLineError("error: option '" + spec->usage +
                                       "' does not take an argument");
            }
            // "--resume=" stores an empty value here, so the option counts as having one and takes
            // no further argument.
            values.push_back(argument.substr(equals + 1));
        }
        switch (spec->arity) {
            case Arity::flag:
                break;
            case Arity::value:
                // The next argument is taken whatever it looks like: in "--output-format
                // --verbose" the format becomes "--verbose". Advancing `i` keeps it from being
                // read again as an option.
                if (values.empty()) {
                    if (i + 1 >= arguments.size()) {
                        throw CommandLineError("error: option '" + spec->usage +
                                               "' argument missing");
                    }
                    values.push_back(arguments[++i]);
                }
                break;
            case Arity::optionalValue:
                // A following argument that begins with a dash is left for the next round, so
                // "--resume -p" means no value and then print mode.
                if (values.empty() && i + 1 < arguments.size() &&
                    !startsWithDash(arguments[i + 1])) {
                    values.push_back(arguments[++i]);
                }
                break;
            case Arity::variadic:
                // Also runs after a value given with "=": "--tools=Read Bash" yields both names.
                while (i + 1 < arguments.size() && !startsWithDash(arguments[i + 1])) {
                    values.push_back(arguments[++i]);
                }
                if (values.empty()) {
                    throw CommandLineError("error: option '" + spec->usage + "' argument missing");
                }
                break;
        }
        store(line, name, values);
    }
    // Thrown ahead of the checks on print mode and output format, since it concerns the arguments
    // as such.
    if (positionals.size() > 1) {
        throw CommandLineError("error: too many arguments. Expected 1 argument but got " +
                               std::to_string(positionals.size()) + ".");
    }
    // Left unset when there is no positional, which tells the caller to read the prompt from
    // standard input.
    if (!positionals.empty()) {
        line.prompt = positionals.front();
    }

    // What the real tool says about these combinations, and what this stand-in leaves out.
    if (!line.print) {
        throw CommandLineError("scripted-claude: only print mode (--print) is scripted");
    }
    // An absent option counts as "text" and is refused like any format other than stream-json.
    if (line.outputFormat.value_or("text") != "stream-json") {
        throw CommandLineError("scripted-claude: only --output-format stream-json is scripted");
    }
    if (!line.verbose) {
        throw CommandLineError(
            "Error: When using --print, --output-format=stream-json requires --verbose");
    }
    // Applies to --session-id alone; the value of --resume may have any form as long as it is not
    // empty.
    if (line.sessionId && !isUUID(*line.sessionId)) {
        throw CommandLineError("Error: Invalid session ID. Must be a valid UUID.");
    }
    if (line.sessionId && line.resume) {
        throw CommandLineError(
            "Error: --session-id can only be used with --continue or --resume if "
            "--fork-session is also specified.");
    }
    if (line.resume && line.resume->empty()) {
        throw CommandLineError("scripted-claude: --resume needs a session ID in print mode");
    }
    return line;
}

}  // namespace zellori::scripted
