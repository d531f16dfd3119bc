// The block scanner of the app's Markdown renderer: a reply or a page's markdown becomes a flat
// list of headings, paragraphs, lists, quotes, fenced code, tables and rules. Inline formatting
// inside each block's text is left to the inline parser (markdown_blocks.h).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <QList>
#include <QString>
#include <QStringList>

namespace zellori {

class Block {
public:
    // One list item: the marker shown before it ("•", "☐", "☑" or a number and "."), its text and
    // its nesting level (0 to 4).
    struct Item {
        QString marker;
        QString text;
        int depth = 0;
        bool operator==(const Item&) const = default;
    };

    struct Heading {
        int level = 1;  // 1 to 6
        QString text;
        bool operator==(const Heading&) const = default;
    };
    // Consecutive plain lines, joined by "\n".
    struct Paragraph {
        QString text;
        bool operator==(const Paragraph&) const = default;
    };
    struct List {
        QList<Item> items;
        bool operator==(const List&) const = default;
    };
    // Consecutive quoted lines without their ">", joined by "\n".
    struct Quote {
        QString text;
        bool operator==(const Quote&) const = default;
    };
    struct Code {
        QString language;  // possibly empty
        QString code;
        bool operator==(const Code&) const = default;
    };
    // Rows of cell texts; separator rows are not kept.
    struct Table {
        QList<QStringList> rows;
        bool operator==(const Table&) const = default;
    };
    struct Rule {
        bool operator==(const Rule&) const = default;
    };

    // The cases in the order of `Case`'s alternatives.
    enum class Kind { heading, paragraph, list, quote, code, table, rule };
    using Case = std::variant<Heading, Paragraph, List, Quote, Code, Table, Rule>;

    // A block is its case, so any case converts to a block.
    template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Block> && std::is_constructible_v<Case, T&&>)
        Block(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Case& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    bool operator==(const Block&) const = default;

    // The blocks of `text`, scanned line by line. Never fails: any text gives some list of blocks.
    static QList<Block> parse(const QString& text);
    // `line` (already stripped) as a heading: one to six "#" and a space before the title.
    static std::optional<Block> heading(const QString& line);
    // `line` (as written, indentation included) as a bulleted, checkbox or numbered list item.
    // Only the ASCII digits 0 to 9 number an item: other scripts' digits are ordinary text.
    static std::optional<Item> listItem(const QString& line);

private:
    Case value_;
};

// The name of a kind as the views spell it: "heading", "paragraph", …
QString kindName(Block::Kind kind);

}  // namespace zellori
