/*
 * Turns one typed line into the JSON call it stands for and renders help for the same grammar.
 * parseCommandLine cuts the line from the front: first the command name, then options, then
 * positional arguments; schema defaults fill what is left. Values pass through quoted, which lets
 * them hold white space, and then typed, which converts them by schema type. commandFields picks
 * the positional properties for both the parser and the help, so a change there alters both
 * together. Input that does not fit is refused by throwing a ClientError.
 */
#include "zellori_mcp/tool_command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <locale.h>

#include "common/unicode_text.h"
#include "common/uuid.h"
#include "zellori_mcp/client_error.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

// The byte offset of the first white-space character, or the text's size.
size_t firstWhiteSpace(std::string_view text) {
    std::vector<size_t> boundaries = characterBoundaries(text);
    for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
        if (isWhiteSpaceCharacter(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]))) {
            return boundaries[i];
        }
    }
    return text.size();
}

const json& properties(const json& schema) {
    // Static because a reference to it is returned; callers can then look up and iterate without
    // checking whether the schema declares any properties.
    static const json none = json::object();
    auto it = schema.find("properties");
    return it != schema.end() && it->is_object() ? *it : none;
}

std::vector<std::string> requiredNames(const json& schema) {
    std::vector<std::string> names;
    auto it = schema.find("required");
    if (it != schema.end() && it->is_array()) {
        for (const json& name : *it) {
            if (name.is_string()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool hasMember(const json& schema, const char* member) {
    return schema.is_object() && schema.contains(member);
}

// An undeclared name yields an empty schema, which has no type, so typed leaves its value as text.
const json& propertySchema(const json& schema, const std::string& name) {
    static const json none = json::object();
    const json& all = properties(schema);
    auto it = all.find(name);
    return it != all.end() ? *it : none;
}

std::string helpSuffix(const Page* page) {
    return ".\n\n" + commandHelp(page);
}

std::string plainText(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Removes `length` bytes from the front and trims spaces and tabs from both ends.
std::string_view consume(std::string_view text, size_t length) {
    return trimSpacesAndTabs(text.substr(length));
}

}  // namespace

json typed(std::string_view text, const json& propertySchema) {
    std::string type;
    if (propertySchema.is_object() && propertySchema.contains("type") &&
        propertySchema["type"].is_string()) {
        type = propertySchema["type"];
    }
    std::string value(text);
    if (type == "integer") {
        size_t digits = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
        // Checked before strtoll, which would skip leading white space. A lone sign fails because
        // its size, 1, is not greater than the 1 sign character.
        bool wellFormed = value.size() > digits &&
                          std::all_of(value.begin() + static_cast<long>(digits), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
        if (wellFormed) {
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would reject a good number. 9223372036854775808 is refused here.
            errno = 0;
            char* end = nullptr;
            long long number = std::strtoll(value.c_str(), &end, 10);
            if (errno != ERANGE && *end == '\0') {
                return static_cast<std::int64_t>(number);
            }
        }
        throw ClientError(value + " is not an integer");
    }
    if (type == "number") {
        // The C locale keeps the decimal point a dot whatever locale the process uses.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l skips leading white space without complaint, so it is tested apart; trailing
        // text shows up at end, as in 1.5x.
        bool leadingSpace = !value.empty() && std::isspace(static_cast<unsigned char>(value[0]));
        char* end = nullptr;
        double number = strtod_l(value.c_str(), &end, cLocale);
        if (value.empty() || leadingSpace || *end != '\0') {
            throw ClientError(value + " is not a number");
        }
        return number;
    }
    if (type == "boolean") {
        if (value == "true" || value == "false") {
            return value == "true";
        }
        throw ClientError(value + " is not true or false");
    }
    return value;
}

// Looks for the closing quote character by character, then lets the JSON parser check and decode
// what lies between. Text after the literal is left to the caller, which uses the returned length
// to go on.
std::optional<QuotedLiteral> quoted(std::string_view text) {
    std::vector<size_t> boundaries = characterBoundaries(text);
    auto character = [&](size_t i) {
        return text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    };
    // Relies on characterBoundaries returning both ends of the text, so n characters give n + 1
    // offsets; empty text has to give one, or the subtraction would wrap.
    size_t count = boundaries.size() - 1;
    if (count == 0 || character(0) != "\"") {
        return std::nullopt;
    }
    for (size_t i = 1; i < count; ++i) {
        if (character(i) == "\\") {
            // Steps over the escaped character, so that \" does not end the literal.
            ++i;
        } else if (character(i) == "\"") {
            size_t length = boundaries[i + 1];
            // Parsing without exceptions turns a bad escape such as \q into no literal, and the
            // callers then take the text as it stands, quotes included.
            json literal = json::parse(text.substr(0, length), nullptr, false);
            if (!literal.is_string()) {
                return std::nullopt;
            }
            return QuotedLiteral{literal.get<std::string>(), length};
        }
    }
    return std::nullopt;
}

// Required properties without a default are all positional, in schema order. If there are none, a
// single property is chosen: a required one first, then an optional one without an enum, then one
// with an enum. With optional limit, q and an enumerated sort, the result is limit. requestId and
// expectedVersion are never positional.
std::vector<std::string> commandFields(const Control& control) {
    std::vector<std::string> required;
    for (const std::string& name : requiredNames(control.schema)) {
        if (name != "requestId" && name != "expectedVersion") {
            required.push_back(name);
        }
    }
    std::vector<std::string> withoutDefault;
    for (const std::string& name : required) {
        if (!hasMember(propertySchema(control.schema, name), "default")) {
            withoutDefault.push_back(name);
        }
    }
    if (!withoutDefault.empty()) {
        return withoutDefault;
    }
    std::vector<std::string> candidates = required;
    std::vector<std::string> enumerated;
    for (const auto& [name, schema] : properties(control.schema).items()) {  // ascending
        if (contains(required, name) || name == "requestId" || name == "expectedVersion") {
            continue;
        }
        (hasMember(schema, "enum") ? enumerated : candidates).push_back(name);
    }
    candidates.insert(candidates.end(), enumerated.begin(), enumerated.end());
    if (candidates.empty()) {
        return {};
    }
    return {candidates.front()};
}

std::string commandHelp(const Page* page) {
    std::string help = "## Commands\n\n```\n:o <uri>  open a page (:o! sends the whole page)";
    for (const Control& control : page ? page->controls : std::vector<Control>{}) {
        std::vector<std::string> positional = commandFields(control);
        std::vector<std::string> required = requiredNames(control.schema);
        // Brackets mark what may be left out; that includes a required property with a default,
        // since parseCommandLine fills it in.
        auto wrapped = [&](const std::string& name, const std::string& part) {
            bool mandatory = contains(required, name) &&
                             !hasMember(propertySchema(control.schema, name), "default");
            return mandatory ? part : "[" + part + "]";
        };
        std::string line = ":" + control.name;
        for (const auto& [name, schema] : properties(control.schema).items()) {
            if (contains(positional, name) || name == "requestId") {
                continue;
            }
            std::string values = "...";
            if (hasMember(schema, "enum") && schema["enum"].is_array()) {
                values.clear();
                for (const json& value : schema["enum"]) {
                    values += (values.empty() ? "" : "|") + plainText(value);
                }
            }
            // For a control search with a required q and an optional sort of new or old, the
            // finished line starts :search [--sort=new|old] <q>.
            line += " " + wrapped(name, "--" + name + "=" + values);
        }
        for (const std::string& name : positional) {
            line += " " + wrapped(name, "<" + name + ">");
        }
        help += "\n" + line + "  " + control.description;
    }
    return help + "\n```";
}

json parseCommandLine(std::string_view line, const Page* page, bool fixed) {
    std::string_view text = trimWhiteSpaceAndNewlines(line);
    if (text.empty() || text.front() != ':') {
        throw ClientError("Commands start with ':'.\n\n" + commandHelp(page));
    }
    text.remove_prefix(1);
    size_t nameEnd = firstWhiteSpace(text);
    std::string name(text.substr(0, nameEnd));
    std::string_view arguments = trimSpacesAndTabs(text.substr(nameEnd));

    // Handled before the page is looked at, so opening works with no page. A control named o or o!
    // cannot be reached from a command line.
    if (name == "o" || name == "o!") {
        if (arguments.empty()) {
            throw ClientError(":o needs a URI, e.g. :o zellori://home/");
        }
        return json{{"control", "go"}, {"uri", std::string(arguments)}, {"full", name == "o!"}};
    }
    if (!page) {
        throw ClientError("No page is open. Type :o zellori://home/");
    }
    const Control* control = page->control(name);
    if (!control) {
        throw ClientError("Unknown command :" + name + helpSuffix(page));
    }
    const json& declared = properties(control->schema);
    json input = json::object();

    // Options have to precede the positional arguments. Once other text is met, a later
    // --name=value is part of that text.
    while (arguments.starts_with("--")) {
        std::string token(arguments.substr(0, firstWhiteSpace(arguments)));
        // Split after "--" at the first "=" that leaves a non-empty name; empty parts drop out.
        std::string_view rest = std::string_view(token).substr(2);
        // For --=q=b the name starts at 1 and the next = is at 2 in rest, which gives q at offset
        // 3 and b at offset 5 of the token.
        size_t nameStart = rest.find_first_not_of('=');
        std::vector<std::pair<std::string_view, size_t>> parts;  // text, offset in token
        if (nameStart != std::string_view::npos) {
            size_t equals = rest.find('=', nameStart);
            parts.emplace_back(rest.substr(nameStart, equals - nameStart), 2 + nameStart);
            if (equals != std::string_view::npos && equals + 1 < rest.size()) {
                parts.emplace_back(rest.substr(equals + 1), 2 + equals + 1);
            }
        }
        size_t span = token.size();
        std::string value;
        if (parts.size() == 2) {
            // Read from arguments, not from the token, which stops at white space. In --q="a b" c
            // the value starts at 4 and the literal spans 5 bytes, so 9 are consumed and c
            // remains.
            std::optional<QuotedLiteral> literal = quoted(arguments.substr(parts[1].second));
            if (literal) {
                value = literal->text;
                span = parts[1].second + literal->length;
            } else {
                value = parts[1].first;
            }
        }
        arguments = consume(arguments, span);
        // An option needs a non-empty part after the =, so --q= is refused; an empty text is
        // written --q="".
        if (parts.size() != 2 || !declared.contains(parts[0].first)) {
            throw ClientError("Unknown option " + token + " for :" + name + helpSuffix(page));
        }
        std::string option(parts[0].first);
        input[option] = typed(value, declared[option]);
    }

    std::vector<std::string> fields;
    // A field already given as an option frees its place, so the next positional argument goes to
    // the field after it.
    for (const std::string& field : commandFields(*control)) {
        if (!input.contains(field)) {
            fields.push_back(field);
        }
    }
    for (size_t i = 0; i < fields.size() && !arguments.empty(); ++i) {
        // The last field takes the whole rest, so a search for several words needs no quotes.
        bool last = i + 1 == fields.size();
        size_t span = last ? arguments.size() : firstWhiteSpace(arguments);
        std::string value(arguments.substr(0, span));
        if (std::optional<QuotedLiteral> literal = quoted(arguments)) {
            // For the last field a literal counts only if it is the whole rest; "a" b stays plain
            // text with its quotes.
            if (!last || literal->length == arguments.size()) {
                value = literal->text;
                span = literal->length;
            }
        }
        arguments = consume(arguments, span);
        input[fields[i]] = typed(value, propertySchema(control->schema, fields[i]));
    }
    // Reached only when no field was left to fill, since the last field consumes everything.
    if (!arguments.empty()) {
        throw ClientError(":" + name + " takes no more arguments: " + std::string(arguments));
    }

    std::vector<std::string> required = requiredNames(control->schema);
    for (const auto& [property, schema] : declared.items()) {
        if (input.contains(property)) {
            continue;
        }
        // A required requestId that was not given gets a fresh UUID for each call, even if the
        // schema has a default. Missing required fields are otherwise not reported here.
        if (property == "requestId" && contains(required, "requestId")) {
            input[property] = randomUUID();
        } else if (hasMember(schema, "default")) {
            input[property] = schema["default"];
        }
    }
    json call = {{"control", name}, {"input", input}};
    if (fixed) {
        call["uri"] = page->uri;
    }
    return call;
}

}  // namespace zellori::mcp
