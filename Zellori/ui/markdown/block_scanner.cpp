// The block scanner of the app's Markdown renderer. The recognition rules here are the whole
// grammar: it is deliberately not CommonMark, so a reply renders the same however it is cut.
#include "Zellori/ui/markdown/block_scanner.h"

#include <algorithm>

namespace zellori {

namespace {

// Turns text into a flat list of blocks with a line-by-line state machine. Block::parse hands the
// lines to a Scanner, which gathers the open block in a buffer for its kind and appends it to the
// result once a line of another kind or a blank line ends it. The tests in scan() run in a fixed
// order, and the first match decides. Between lines at most one buffer or the fence is in use,
// which keeps the blocks in reading order. finish() must come last, since it emits whatever is
// still open.
bool isBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

// Only spaces and tabs count: other white space is part of what the line says.
QString stripped(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Three or more of one of "-", "*" or "_", with nothing else but spaces.
bool isRule(const QString& line) {
    if (line.size() <= 2)
        return false;
    for (QChar mark : {u'-', u'*', u'_'}) {
        if (std::all_of(line.begin(), line.end(), [&](QChar c) { return c == mark || c == u' '; }))
            return true;
    }
    return false;
}

class Scanner {
public:
    void scan(const QString& line) {
        const QString t = stripped(line);
        if (fence_) {
            // Only the marker that opened the fence closes it, so "~~~" inside a "```" fence is
            // code. Code lines are kept unstripped, with their indentation.
            if (t.startsWith(fence_->marker))
                closeFence();
            else
                fence_->lines << line;
            return;
        }
        if (t.startsWith(u"```") || t.startsWith(u"~~~")) {
            flushAll();
            fence_ = Fence{t.first(3), stripped(QStringView(t).sliced(3)), {}};
            return;
        }
        if (t.isEmpty()) {
            flushAll();
            return;
        }
        if (std::optional<Block> heading = Block::heading(t)) {
            flushAll();
            blocks_ << *heading;
            return;
        }
        // Must come before the list test: "* * *" would otherwise be a bullet with the text "* *".
        if (isRule(t)) {
            flushAll();
            blocks_.append(Block{Block::Rule{}});
            return;
        }
        if (t.startsWith(u'|')) {
            // The table buffer is left alone here, so that consecutive rows gather in one table.
            flushParagraph();
            flushList();
            flushQuote();
            addTableRow(t);
            return;
        }
        flushTable();
        if (t.startsWith(u'>')) {
            flushParagraph();
            flushList();
            quote_ << stripped(QStringView(t).sliced(1));
        } else if (std::optional<Block::Item> item = Block::listItem(line)) {
            // The item was read from the unstripped line, because its depth comes from the
            // indentation.
            flushParagraph();
            flushQuote();
            items_ << *item;
        } else if (!items_.isEmpty() && line.startsWith(u"  ")) {
            // A line indented by two spaces continues the open item: "- a" followed by "  b" gives
            // the text "a b". With no list open, the same line is paragraph text.
            items_.last().text += u' ' + t;
        } else {
            flushList();
            flushQuote();
            paragraph_ << t;
        }
    }

    // A fence still open at the end of the text becomes a code block all the same. The blocks are
    // moved out, so a scanner serves one text.
    QList<Block> finish() {
        if (fence_)
            closeFence();
        flushAll();
        return std::move(blocks_);
    }

private:
    struct Fence {
        QString marker;
        QString language;
        QStringList lines;
    };

    // Needs an open fence. Unlike the flushes below, it adds a block even when no lines were
    // gathered.
    void closeFence() {
        blocks_.append(Block{Block::Code{fence_->language, fence_->lines.join(u'\n')}});
        fence_.reset();
    }

    void addTableRow(const QString& t) {
        qsizetype begin = 0;
        qsizetype end = t.size();
        // Outer bars are dropped before the split, or they would add empty cells: "| a | b |"
        // gives "a" and "b". The second loop stops at begin, so a line of bars alone leaves an
        // empty range, not a negative length.
        while (begin < end && t[begin] == u'|')
            ++begin;
        while (end > begin && t[end - 1] == u'|')
            --end;
        QStringList cells;
        for (QStringView cell : QStringView(t).sliced(begin, end - begin).split(u'|'))
            cells << stripped(cell);
        // "|---|:-:|" is a separator. The emptiness test is needed because all_of holds for an
        // empty cell, and a row of blank cells would be dropped too.
        const bool separator = std::all_of(cells.begin(), cells.end(), [](const QString& cell) {
            return !cell.isEmpty() && std::all_of(cell.begin(), cell.end(),
                                                  [](QChar c) { return c == u':' || c == u'-'; });
        });
        if (!separator)
            rows_ << cells;
    }

    void flushAll() {
        flushParagraph();
        flushList();
        flushQuote();
        flushTable();
    }
    void flushParagraph() {
        // Empty buffers add nothing, so the flushes can be called freely, and no list or table
        // comes out empty.
        if (!paragraph_.isEmpty())
            blocks_.append(Block{Block::Paragraph{paragraph_.join(u'\n')}});
        paragraph_.clear();
    }
    void flushList() {
        if (!items_.isEmpty())
            blocks_.append(Block{Block::List{items_}});
        items_.clear();
    }
    void flushQuote() {
        if (!quote_.isEmpty())
            blocks_.append(Block{Block::Quote{quote_.join(u'\n')}});
        quote_.clear();
    }
    void flushTable() {
        if (!rows_.isEmpty())
            blocks_.append(Block{Block::Table{rows_}});
        rows_.clear();
    }

    QList<Block> blocks_;
    QStringList paragraph_;
    QList<Block::Item> items_;
    QStringList quote_;
    QList<QStringList> rows_;
    std::optional<Fence> fence_;
};

}  // namespace

QList<Block> Block::parse(const QString& text) {
    Scanner scanner;
    for (QStringView line : QStringView(text).split(u'\n'))
        scanner.scan(line.toString());
    return scanner.finish();
}

std::optional<Block> Block::heading(const QString& line) {
    qsizetype level = 0;
    while (level < line.size() && line[level] == u'#')
        ++level;
    // The length test comes before the read at level, which would be out of bounds for "##".
    // "#tag" has no space after its mark and stays text.
    if (level < 1 || level > 6 || level >= line.size() || line[level] != u' ')
        return std::nullopt;
    return Block{Heading{int(level), stripped(QStringView(line).sliced(level + 1))}};
}

std::optional<Block::Item> Block::listItem(const QString& line) {
    qsizetype indent = 0;
    while (indent < line.size() && isBlank(line[indent]))
        ++indent;
    // Two blanks make a level, rounded down and capped: 5 spaces give 2, 12 give 4. A tab counts
    // as one blank.
    const int depth = int(std::min<qsizetype>(indent / 2, 4));
    const QStringView rest = QStringView(line).sliced(indent);

    if (rest.size() >= 2 && (rest[0] == u'-' || rest[0] == u'*' || rest[0] == u'+') &&
        rest[1] == u' ') {
        const QStringView text = rest.sliced(2);
        // The space after the bracket is required, so "- [x]" alone is a plain bullet with the
        // text "[x]".
        if (text.startsWith(u"[ ] "))
            return Item{QStringLiteral("☐"), text.sliced(4).toString(), depth};
        if (text.startsWith(u"[x] ", Qt::CaseInsensitive))
            return Item{QStringLiteral("☑"), text.sliced(4).toString(), depth};
        return Item{QStringLiteral("•"), text.toString(), depth};
    }

    qsizetype digits = 0;
    while (digits < rest.size() && isAsciiDigit(rest[digits]))
        ++digits;
    // The length test covers both reads below. Four digits or more are no number, so "2024. x"
    // stays text.
    if (digits < 1 || digits > 3 || rest.size() < digits + 2)
        return std::nullopt;
    if ((rest[digits] != u'.' && rest[digits] != u')') || rest[digits + 1] != u' ')
        return std::nullopt;
    // The number is kept as written, but ")" becomes ".": "7) x" gives the marker "7.".
    return Item{rest.first(digits).toString() + u'.', rest.sliced(digits + 2).toString(), depth};
}

QString kindName(Block::Kind kind) {
    switch (kind) {
        case Block::Kind::heading:
            return QStringLiteral("heading");
        case Block::Kind::paragraph:
            return QStringLiteral("paragraph");
        case Block::Kind::list:
            return QStringLiteral("list");
        case Block::Kind::quote:
            return QStringLiteral("quote");
        case Block::Kind::code:
            return QStringLiteral("code");
        case Block::Kind::table:
            return QStringLiteral("table");
        case Block::Kind::rule:
            return QStringLiteral("rule");
    }
    return {};
}

}  // namespace zellori
