// The Markdown renderer: the block scanner as tables of texts and blocks, the inline text the
// views are given, and the drawn view (line breaks, spacing, the code block's copy button).
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include <QClipboard>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTextBlock>
#include <QTextDocument>

#include "Zellori/ui/markdown/block_scanner.h"
#include "Zellori/ui/markdown/markdown_blocks.h"
#include "Zellori/ui/tests/qml_fixture.h"

// Test messages show texts as text.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zellori {

// GoogleTest finds this by argument-dependent lookup when an expectation on blocks fails, which is
// why it stands in the namespace of Block and not among the test helpers.
void PrintTo(const Block& block, std::ostream* out) {
    *out << kindName(block.kind()).toStdString();
    // The kind name is already out, so a branch adds just the content. A level 2 heading "Next"
    // ends in 2(Next), while a rule matches no branch and prints as its kind name alone.
    if (const auto* heading = block.as<Block::Heading>())
        *out << heading->level << '(' << heading->text.toStdString() << ')';
    else if (const auto* paragraph = block.as<Block::Paragraph>())
        *out << '(' << paragraph->text.toStdString() << ')';
    else if (const auto* quote = block.as<Block::Quote>())
        *out << '(' << quote->text.toStdString() << ')';
    else if (const auto* code = block.as<Block::Code>())
        *out << '[' << code->language.toStdString() << "](" << code->code.toStdString() << ')';
    else if (const auto* list = block.as<Block::List>()) {
        // The depth is printed after an @ because two lists may differ in nothing else:
        // bullet("b", 2) comes out as {• b @2}.
        for (const Block::Item& item : list->items) {
            *out << " {" << item.marker.toStdString() << ' ' << item.text.toStdString() << " @"
                 << item.depth << '}';
        }
    } else if (const auto* table = block.as<Block::Table>()) {
        // Joining with a bar keeps empty cells visible: the row {"-", ""} prints as [-|], which a
        // one-cell row [-] can't be mistaken for.
        for (const QStringList& row : table->rows)
            *out << " [" << row.join(u'|').toStdString() << ']';
    }
}

// Needed beside the list branch above because Block::listItem is compared as an optional item,
// without a Block around it.
void PrintTo(const Block::Item& item, std::ostream* out) {
    *out << '{' << item.marker.toStdString() << ' ' << item.text.toStdString() << " @" << item.depth
         << '}';
}

namespace {

using testing::QmlFixture;

// This and the next helpers build the expected blocks by hand, without going through the scanner,
// so an expectation can't inherit an error from the code it checks.
Block paragraph(const QString& text) {
    return Block::Paragraph{text};
}
// Not to be confused with Block::heading, which reads a line and may refuse it; this one builds a
// block from a level and a text taken as given.
Block heading(int level, const QString& text) {
    return Block::Heading{level, text};
}
Block quote(const QString& text) {
    return Block::Quote{text};
}
Block code(const QString& language, const QString& text) {
    return Block::Code{language, text};
}
Block list(const QList<Block::Item>& items) {
    return Block::List{items};
}
Block table(const QList<QStringList>& rows) {
    return Block::Table{rows};
}
Block rule() {
    return Block::Rule{};
}
// The marker is the drawn bullet, not the typed character: "-", "*" and "+" are all expected to
// give it.
Block::Item bullet(const QString& text, int depth = 0) {
    return {"•", text, depth};
}

// The name is printed on failure. The blocks are the whole expected result in order, so a missing,
// extra or wrongly split block fails the case.
struct ParseCase {
    const char* name;
    QString text;
    QList<Block> blocks;
};

// Most cases are about where one block stops and the next starts. A fence, a rule, a heading or a
// table row ends what is open without a blank line before it. Lists are stricter than paragraphs:
// a line indented by two spaces is joined to the item with a single space, one indented by one
// space starts a paragraph, and a blank line between two items makes two lists.
TEST(BlockParse, ScansLinesIntoBlocks) {
    // Less obvious rows: in "~~~python\ncode\n```\n~~~" the backticks are code, since a fence
    // closes on its own mark. "| - | |" looks like a table separator but has an empty cell, so it
    // stays as the row "-" and "". In "||a||b||" the outer bars go as a run and the inner pair
    // leaves an empty cell, giving "a", "", "b". Paragraph lines lose spaces and tabs at their
    // ends but keep a non-breaking space.
    const ParseCase cases[] = {
        {"empty", "", {}},
        {"only blank lines", "\n \n\t\n", {}},
        {"paragraphs apart", "one\n\ntwo", {paragraph("one"), paragraph("two")}},
        {"adjacent lines", "one\ntwo", {paragraph("one\ntwo")}},
        {"lines stripped of spaces and tabs only", " \tone\u00a0 \n", {paragraph("one\u00a0")}},
        {"tilde fence not closed by backticks",
         "~~~python\ncode\n```\n~~~",
         {code("python", "code\n```")}},
        {"language stripped, indentation and # kept",
         "``` swift \n    let x = 1\n# not a heading\n```",
         {code("swift", "    let x = 1\n# not a heading")}},
        {"closing line may say more", "```\nx\n```js", {code("", "x")}},
        {"unclosed fence runs to the end",
         "```\nopen\n\n  indented",
         {code("", "open\n\n  indented")}},
        {"fence ends a paragraph",
         "text\n```\nx\n```\nafter",
         {paragraph("text"), code("", "x"), paragraph("after")}},
        {"rules", "---\n***\n___\n- - -", {rule(), rule(), rule(), rule()}},
        {"two dashes are text", "--", {paragraph("--")}},
        {"mixed marks are text", "-*-", {paragraph("-*-")}},
        {"rule ends a list", "- a\n---", {list({bullet("a")}), rule()}},
        {"rule ends a paragraph", "a\n---", {paragraph("a"), rule()}},
        {"heading", "# Title", {heading(1, "Title")}},
        {"no space, no heading", "#Title", {paragraph("#Title")}},
        {"seven marks", "####### seven", {paragraph("####### seven")}},
        {"heading ends a list", "- a\n## Next", {list({bullet("a")}), heading(2, "Next")}},
        {"checkbox items",
         "- [ ] open\n* [X] done\n+ [x] also",
         {list({{"☐", "open", 0}, {"☑", "done", 0}, {"☑", "also", 0}})}},
        {"numbered with parenthesis",
         "1) first\n2. second",
         {list({{"1.", "first", 0}, {"2.", "second", 0}})}},
        {"four digits are text", "1234. no", {paragraph("1234. no")}},
        {"other scripts' digits are text", "\u0661. one", {paragraph("\u0661. one")}},
        {"nesting",
         "- a\n    - b\n          - c",
         {list({bullet("a"), bullet("b", 2), bullet("c", 4)})}},
        {"continuation and end of a list",
         "- item\n  continued   \nplain",
         {list({bullet("item continued")}), paragraph("plain")}},
        {"one-space indent does not continue",
         "- item\n more",
         {list({bullet("item")}), paragraph("more")}},
        {"blank line splits lists", "- a\n\n- b", {list({bullet("a")}), list({bullet("b")})}},
        {"table drops its separator",
         "| a | b |\n|:--|--:|\n| 1 | 2 |",
         {table({{"a", "b"}, {"1", "2"}})}},
        {"row with an empty cell is kept", "| - | |", {table({{"-", ""}})}},
        {"empty cells inside", "||a||b||", {table({{"a", "", "b"}})}},
        {"table row ends a paragraph", "para\n| a |", {paragraph("para"), table({{"a"}})}},
        {"other line ends a table", "| a |\n- b", {table({{"a"}}), list({bullet("b")})}},
        {"quote after a list", "- a\n> q1\n>   q2  ", {list({bullet("a")}), quote("q1\nq2")}},
        {"paragraph after a quote", "> q\nplain", {quote("q"), paragraph("plain")}},
        {"item after a quote", "> q\n- a", {quote("q"), list({bullet("a")})}},
    };
    // An EXPECT lets the loop go on after a failure, so one run names all the failing cases.
    for (const ParseCase& c : cases)
        EXPECT_EQ(Block::parse(c.text), c.blocks) << c.name;
}

// The marks must start the line and be followed by a real space; a tab won't do. The text loses
// blanks at its end, so "###### Six \t" gives "Six", but keeps those inside, as in "a  b".
TEST(BlockHeading, NeedsOneToSixMarksAndASpace) {
    const struct {
        QString line;
        // An empty optional means the line is no heading. That differs from "# ", which is a level
        // 1 heading with empty text.
        std::optional<Block> heading;
    } cases[] = {
        {"# Title", heading(1, "Title")},
        {"###### Six \t", heading(6, "Six")},
        {"### a  b", heading(3, "a  b")},
        {"# ", heading(1, "")},
        {"#", std::nullopt},
        {"#a", std::nullopt},
        {"#\tTab", std::nullopt},
        {"####### Seven", std::nullopt},
        {" # Indented", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Block::heading(c.line), c.heading) << c.line.toStdString();
}

// The expected depths fit half the number of leading blanks, rounded down and at most 4: three
// spaces give 1, four give 2, and ten would give 5 but are held at 4. A tab counts as one blank,
// so two tabs give 1.
TEST(BlockListItem, ReadsMarkerTextAndDepth) {
    // One space after the marker belongs to it, so "-  spaced" keeps a leading space in its text.
    // A checkbox needs a space after its bracket too: "- [ ]" stays a bullet with the text "[ ]".
    // Numbers are kept as typed, up to three digits, and either delimiter becomes a dot: "123) a"
    // is marked "123." and "007. a" keeps its zeros.
    const struct {
        QString line;
        std::optional<Block::Item> item;
    } cases[] = {
        {"- a", Block::Item{"•", "a", 0}},
        {"* a", Block::Item{"•", "a", 0}},
        {"+ a", Block::Item{"•", "a", 0}},
        {"-  spaced", Block::Item{"•", " spaced", 0}},
        {"- ", Block::Item{"•", "", 0}},
        {"- [ ] task", Block::Item{"☐", "task", 0}},
        {"- [x] task", Block::Item{"☑", "task", 0}},
        {"- [ ]", Block::Item{"•", "[ ]", 0}},
        {"- [y] task", Block::Item{"•", "[y] task", 0}},
        {"   - a", Block::Item{"•", "a", 1}},
        {"\t\t- a", Block::Item{"•", "a", 1}},
        {"    - a", Block::Item{"•", "a", 2}},
        {"          - a", Block::Item{"•", "a", 4}},
        {"1. a", Block::Item{"1.", "a", 0}},
        {"123) a", Block::Item{"123.", "a", 0}},
        {"007. a", Block::Item{"007.", "a", 0}},
        {"1234. a", std::nullopt},
        {"1.a", std::nullopt},
        {"1.", std::nullopt},
        {"a. a", std::nullopt},
        {"-a", std::nullopt},
        {"-\ta", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Block::listItem(c.line), c.item) << c.line.toStdString();
}

// What a rich-text view shows for a block's text, with line breaks as "\n".
QString shownText(const QString& html) {
    // Going through QTextDocument tests what the HTML means rather than how it is written. HTML
    // collapses runs of ordinary spaces, so "  two  spaces" comes back whole only if the markup
    // protects them. Non-breaking spaces are turned into plain ones so the expected texts can be
    // typed normally.
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText().replace(QChar::LineSeparator, u'\n').replace(QChar::Nbsp, u' ');
}

// Much of this table would be block markup to a full Markdown reader: "Title\n===" a heading, "1.
// Introduction" a list, "[ref]: ..." a definition that vanishes. Here those characters must come
// through as typed, while the inline marks disappear. Raw HTML has to show as text, tags included.
TEST(MarkdownInline, StylesInlineMarkdownOnly) {
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {"**bold**, *it*, `code`, ~~gone~~", "bold, it, code, gone"},
        {"first\nsecond", "first\nsecond"},
        {"1. Introduction", "1. Introduction"},
        {"- not a list\n> not a quote\n# not a heading",
         "- not a list\n> not a quote\n# not a heading"},
        {"Title\n===", "Title\n==="},
        {"Title\n--", "Title\n--"},
        {"a | b\n--|--", "a | b\n--|--"},
        {"~~~ not a fence", "~~~ not a fence"},
        {"[ref]: https://example.com", "[ref]: https://example.com"},
        {"  two  spaces", "  two  spaces"},
        {"<b>raw</b> & more", "<b>raw</b> & more"},
        {"![a picture](https://example.com/p.png)", "a picture"},
        {"see [the docs](https://example.com)", "see the docs"},
    };
    for (const auto& c : cases) {
        const QString html = MarkdownBlocks::inlineText(c.text);
        // The HTML goes into the failure message because the shown text alone doesn't tell which
        // markup produced it.
        EXPECT_EQ(shownText(html), c.shown)
            << c.text.toStdString() << " gave " << html.toStdString();
        // An image in the text must leave just its alternative text. With an img tag in the HTML,
        // a rich-text view could try to load the picture from its address.
        EXPECT_FALSE(html.contains(u"<img")) << c.text.toStdString();
    }
}

TEST(MarkdownInline, KeepsStylesAndLinks) {
    QTextDocument document;
    document.setHtml(MarkdownBlocks::inlineText(
        "**bold** *it* ~~gone~~ `code` [link](https://example.com/a?b&c)"));
    // Keyed by the text of a fragment, a run of characters sharing one format, so each styled word
    // can be looked up by itself. The spaces between the words share one key, and the last one
    // inserted wins.
    QMap<QString, QTextCharFormat> formats;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            formats.insert(it.fragment().text(), it.fragment().charFormat());
    }
    EXPECT_GE(formats.value("bold").fontWeight(), QFont::DemiBold);
    EXPECT_TRUE(formats.value("it").fontItalic());
    EXPECT_TRUE(formats.value("gone").fontStrikeOut());
    // The address holds an ampersand, which has to be escaped in the HTML and come back as a
    // single one here.
    EXPECT_EQ(formats.value("link").anchorHref(), "https://example.com/a?b&c");
    // A code span reads as monospaced: narrow and wide letters take the same room. (Whether a
    // font calls itself fixed-pitch varies: Qt takes Noto Sans Mono for a proportional one.)
    auto sameAdvances = [](const QFont& font) {
        // Four narrow and four wide letters: equal widths mean a monospaced font, whatever its
        // name or flags say.
        const QFontMetricsF metrics(font);
        return metrics.horizontalAdvance(QStringLiteral("iiii")) ==
               metrics.horizontalAdvance(QStringLiteral("WWWW"));
    };
    EXPECT_TRUE(sameAdvances(formats.value("code").font()));
    // The counter-check: an ordinary word must fail the same measurement, or passing it would
    // prove nothing about the code span.
    EXPECT_FALSE(sameAdvances(formats.value("it").font()));
    // The space between styled words must not be bold, so the style stops at its closing marks.
    EXPECT_LT(formats.value(" ").fontWeight(), QFont::DemiBold);
}

// The scheme decides, in upper or lower case. An address without one is refused as well, since
// "relative/page" has nothing on the web to refer to.
TEST(MarkdownInline, OpensOnlyWebAndMailLinks) {
    EXPECT_TRUE(MarkdownBlocks::isOpenableLink("https://example.com"));
    EXPECT_TRUE(MarkdownBlocks::isOpenableLink("HTTP://example.com"));
    EXPECT_TRUE(MarkdownBlocks::isOpenableLink("mailto:someone@example.com"));
    EXPECT_FALSE(MarkdownBlocks::isOpenableLink("file:///etc/passwd"));
    EXPECT_FALSE(MarkdownBlocks::isOpenableLink("relative/page"));
}

// Blocks may sit under different parents, so their positions can be compared after mapping to the
// shared root.
QRectF rectIn(QQuickItem* root, QQuickItem* item) {
    return item->mapRectToItem(root, QRectF(0, 0, item->width(), item->height()));
}

// The height of the one paragraph `text` makes, checking it has `lines` lines.
qreal paragraphHeight(const QString& text, int lines) {
    // A fixture of its own for each call keeps the view of one text from affecting the measurement
    // of the next.
    QmlFixture fixture;
    QQuickItem* root = fixture.create("MarkdownText.qml", {{"text", text}});
    if (!root)
        return -1;
    const QList<QQuickItem*> texts = QmlFixture::findAll(root, "blockText");
    EXPECT_EQ(texts.size(), 1) << text.toStdString();
    // The expectation above records a failure but doesn't return, so this guards the indexing
    // below. An ASSERT won't compile in a function that returns a value. The -1 then fails the
    // caller's check for a positive height.
    if (texts.size() != 1)
        return -1;
    EXPECT_EQ(texts[0]->property("lineCount").toInt(), lines) << text.toStdString();
    // With a single block there is no spacing to add, so the view must be exactly as high as its
    // text.
    EXPECT_EQ(root->implicitHeight(), texts[0]->height());
    return texts[0]->height();
}

TEST(MarkdownTextView, KeepsLineBreaksInsideAParagraphThreePointsApart) {
    const qreal one = paragraphHeight("first line", 1);
    const qreal two = paragraphHeight("first line\nsecond line", 2);
    EXPECT_GT(one, 0);
    // The gap comes once, between the lines, and not after the last one. If one line were 17 high,
    // two would have to be 37.
    EXPECT_DOUBLE_EQ(two, 2 * one + 3);
}

TEST(MarkdownTextView, SpacesBlocksByDensity) {
    // The gap in points expected between two blocks for each density.
    for (const auto& [density, spacing] : {std::pair{"regular", 10.0}, std::pair{"compact", 8.0}}) {
        QmlFixture fixture;
        QQuickItem* root =
            fixture.create("MarkdownText.qml", {{"text", "one\n\ntwo"}, {"density", density}});
        ASSERT_TRUE(root);
        const QList<QQuickItem*> texts = QmlFixture::findAll(root, "blockText");
        ASSERT_EQ(texts.size(), 2);
        // Measured from the bottom of the first block to the top of the second, so the height of
        // the text doesn't enter into it.
        EXPECT_DOUBLE_EQ(rectIn(root, texts[1]).top() - rectIn(root, texts[0]).bottom(), spacing)
            << density;
    }
}

TEST(MarkdownTextView, DrawsHigherHeadingsLarger) {
    struct Case {
        const char* density;
        // Points above the body text for levels 1 to 3.
        std::vector<qreal> extra;
    };
    // With a body of 13 points, regular would give 18, 16 and 13, and compact 16, 13 and 13. Where
    // the size equals the body's, the weight checked below is what sets the heading apart.
    for (const Case& c : {Case{"regular", {5, 3, 0}}, Case{"compact", {3, 0, 0}}}) {
        QmlFixture fixture;
        QQuickItem* root = fixture.create(
            "MarkdownText.qml",
            {{"text", "# One\n\n## Two\n\n### Three\n\nbody"}, {"density", c.density}});
        ASSERT_TRUE(root);
        const QList<QQuickItem*> texts = QmlFixture::findAll(root, "blockText");
        ASSERT_EQ(texts.size(), 4) << c.density;
        // The body is the last of the four texts, and sizes are compared with it so the test
        // doesn't depend on the default font size.
        const qreal body = texts[3]->property("font").value<QFont>().pointSizeF();
        for (int level = 1; level <= 3; ++level) {
            const QFont font = texts[level - 1]->property("font").value<QFont>();
            EXPECT_DOUBLE_EQ(font.pointSizeF(), body + c.extra[level - 1])
                << c.density << " level " << level;
            EXPECT_EQ(font.weight(), QFont::DemiBold) << c.density << " level " << level;
        }
    }
}

TEST(MarkdownTextView, WrapsToTheGivenWidth) {
    QmlFixture fixture;
    // 200 words of five characters make 1000 characters without a line break, far more than 300
    // points can hold on one line.
    QQuickItem* root = fixture.create("MarkdownText.qml",
                                      {{"text", QString("word ").repeated(200)}}, QSize(300, 600));
    ASSERT_TRUE(root);
    const QList<QQuickItem*> texts = QmlFixture::findAll(root, "blockText");
    ASSERT_EQ(texts.size(), 1);
    EXPECT_LE(texts[0]->width(), 300);
    EXPECT_GT(texts[0]->property("lineCount").toInt(), 5);
    EXPECT_GE(root->implicitHeight(), texts[0]->height());
}

TEST(CodeBlockView, CopiesTheCodeUntilItChanges) {
    QmlFixture fixture;
    // The empty language is deliberate: the label must then read "Text" instead of staying blank.
    QQuickItem* root =
        fixture.create("CodeBlock.qml", {{"language", ""}, {"code", "let x = 1\n  y"}});
    ASSERT_TRUE(root);
    auto* language = QmlFixture::find(root, "codeLanguage");
    auto* button = QmlFixture::find(root, "copyButton");
    ASSERT_TRUE(language && button);
    EXPECT_EQ(language->property("text").toString(), "Text");
    EXPECT_EQ(button->property("text").toString(), "Copy");
    // The clipboard is shared by the whole process. Known other content makes sure that the code
    // found later was put there by this click.
    QGuiApplication::clipboard()->setText("before");

    // Emits the button's signal directly, so the test needs no pointer position and no visible
    // button.
    QMetaObject::invokeMethod(button, "clicked");
    QmlFixture::settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "let x = 1\n  y");
    EXPECT_EQ(button->property("text").toString(), "Copied");

    // "Copied" speaks of the code that was on show. Once the code changes, the label must go back,
    // or it would claim the new code is on the clipboard.
    root->setProperty("code", "let x = 2");
    QmlFixture::settle();
    EXPECT_EQ(button->property("text").toString(), "Copy");
}

TEST(MarkdownTextView, DrawsEachKindOfBlock) {
    QmlFixture fixture;
    // One source with one block of each kind, kept apart by blank lines, so a count other than one
    // means a block was split, merged or drawn by the wrong delegate.
    QQuickItem* root = fixture.create(
        "MarkdownText.qml",
        {{"text", "# Title\n\n- a\n- b\n\n> q\n\n```js\nx\n```\n\n| h |\n|---|\n| c |\n\n---"}});
    ASSERT_TRUE(root);
    for (const char* name :
         {"headingBlock", "listBlock", "quoteBlock", "codeBlock", "tableBlock", "ruleBlock"})
        EXPECT_EQ(QmlFixture::findAll(root, name).size(), 1) << name;
    EXPECT_EQ(QmlFixture::findAll(root, "listMarker").size(), 2);
    // Of the three table lines the separator is dropped; the two rows left, "h" and "c", have one
    // divider.
    EXPECT_EQ(QmlFixture::findAll(root, "tableDivider").size(), 1);
}

}  // namespace
}  // namespace zellori
