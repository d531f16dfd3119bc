// The page inspector: decoding a page's images, the sizes and symbols it picks, and its views.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "Zellori/ui/page_inspector_layout.h"
#include "Zellori/ui/page_view.h"
#include "Zellori/ui/tests/qml_fixture.h"

namespace zellori {
namespace {

using testing::QmlFixture;

// The picture is one flat colour, so equal sizes give equal data. The test that sets the same page
// twice relies on that.
QString pngBase64(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has undefined pixels until it is filled.
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into the byte array declared above and must be open before save can use
    // it.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

PageImage png(int width, int height) {
    return {"image/png", pngBase64(width, height)};
}

// Valid Base64, but the bytes are no image format.
PageImage notAnImage() {
    return {"image/png", QString::fromLatin1(QByteArray("certainly not a picture").toBase64())};
}

// Address and text are fixed unless given, and there are no controls. Two calls with the same
// images therefore make equal pages.
Page pageWith(QList<PageImage> images, QString uri = "https://shop.example/cart") {
    return {uri, "# Cart\n\nTwo items.", {}, std::move(images)};
}

// The number is an image's place on the page counted from 1, not its index in images(). The two
// differ as soon as an earlier image is left out.
QList<int> numbers(const PageView& view) {
    QList<int> numbers;
    for (const QVariant& image : view.images())
        numbers << image.toMap().value("number").toInt();
    return numbers;
}

// Cuts the provider prefix off the source address; the rest is the id that PageView::image looks
// up.
QString idOf(const QVariant& image) {
    return image.toMap().value("source").toString().mid(QStringLiteral("image://page/").size());
}

TEST(PageView, CountsImagesThatDoNotDecodeButLeavesThemOut) {
    PageView view;
    view.setPage(pageWith({png(4, 3), notAnImage(), png(2, 5)}));

    // The broken second image leaves a gap instead of moving the third one up to number 2.
    EXPECT_EQ(numbers(view), (QList<int>{1, 3}));
    // Index 1 in the list is image number 3, so its size has to be that of the last PNG, 2 by 5.
    const QVariantMap third = view.images().at(1).toMap();
    EXPECT_EQ(third.value("width").toInt(), 2);
    EXPECT_EQ(third.value("height").toInt(), 5);
    EXPECT_EQ(PageView::image(idOf(third)).size(), QSize(2, 5));
}

TEST(PageView, SkipsDataThatIsNotStrictBase64) {
    const QString good = pngBase64(3, 3);
    struct Case {
        const char* what;
        QString data;
    };
    // The first two rows hold a good picture with one character too many. A lenient decoder would
    // skip that character and still show the picture, so they tell strict decoding from lenient.
    const Case cases[] = {
        {"a character outside the alphabet", "@" + good},
        {"a line break inside", good.left(8) + "\n" + good.mid(8)},
        {"a letter outside Latin-1", good + QChar(0x0100)},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        PageView view;
        // A good image follows the bad one, so the expected result is number 2 alone. An empty
        // list would mean the whole page was dropped.
        view.setPage(pageWith({{"image/png", c.data}, png(1, 1)}));
        EXPECT_EQ(numbers(view), QList<int>{2}) << c.what;
    }
}

TEST(PageView, SignalsOnlyWhenThePageChanges) {
    PageView view;
    QSignalSpy changed(&view, &PageView::changed);
    view.setPage(pageWith({png(2, 2)}));
    // Built anew but equal in content: the comparison has to look at the values, and no second
    // signal may follow.
    view.setPage(pageWith({png(2, 2)}));
    EXPECT_EQ(changed.count(), 1);
    // Taking the page away is a change like any other and empties the images with it.
    view.setPage(std::nullopt);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(view.present());
    EXPECT_TRUE(view.images().isEmpty());
}

// PageView::image is static and takes just an id, so the pictures of different views are reached
// through one lookup. The ids must therefore differ between views, and an id must stop working
// when its view is gone or has moved to another page.
TEST(PageView, KeepsItsImagesApartFromOtherViews) {
    PageView first;
    first.setPage(pageWith({png(6, 6)}));
    const QString firstId = idOf(first.images().at(0));
    QString secondId;
    {
        // The inner scope ends this view's life, so that the check after it can see its picture
        // gone while the first view's is still there.
        PageView second;
        second.setPage(pageWith({png(7, 7)}));
        secondId = idOf(second.images().at(0));
        EXPECT_EQ(PageView::image(firstId).size(), QSize(6, 6));
        EXPECT_EQ(PageView::image(secondId).size(), QSize(7, 7));
    }
    EXPECT_TRUE(PageView::image(secondId).isNull());
    EXPECT_EQ(PageView::image(firstId).size(), QSize(6, 6));

    // A new page of the same view never reuses an address, so no view shows a stale image.
    first.setPage(pageWith({png(8, 8)}, "https://shop.example/next"));
    // The old id must find nothing, rather than the new page's picture.
    EXPECT_TRUE(PageView::image(firstId).isNull());
    EXPECT_NE(idOf(first.images().at(0)), firstId);
}

// The sheet is the image plus 32 across and 90 down, each side then held on its own between 480
// and 1000 and between 360 and 800. For 600 by 500 that is 632 by 590. For 960 by 200 the width
// becomes 992 while the height, 290, is raised to 360, so the sheet needn't keep the image's
// proportions.
TEST(PageInspectorLayout, SheetSizeKeepsBetweenTheMinimumAndTheCap) {
    struct Case {
        QSizeF image;
        QSizeF sheet;
    };
    const Case cases[] = {
        {{200, 100}, {480, 360}},     // ideal 232 × 190, raised to the minimum
        {{2000, 1500}, {1000, 800}},  // capped
        {{600, 500}, {632, 590}},     // the image plus padding
        {{960, 200}, {992, 360}},     // wide and flat: each side on its own
    };
    for (const Case& c : cases)
        EXPECT_EQ(enlargedImageSheetSize(c.image), c.sheet) << c.image.width();
}

// The last address has the https scheme but no "//" after it and gets the globe, so looking at the
// scheme alone is not enough.
TEST(PageInspectorLayout, LockOnlyForHttps) {
    EXPECT_EQ(addressSymbol("https://shop.example/"), "lock.fill");
    EXPECT_EQ(addressSymbol("http://shop.example/"), "globe");
    EXPECT_EQ(addressSymbol("zellori://tasks"), "globe");
    EXPECT_EQ(addressSymbol("https:shop.example"), "globe");
}

// The accessibility name an item gives through its Accessible attached object.
QString accessibleName(QQuickItem* item) {
    // Qt keeps the attached object among the item's children, and its class is private, so it is
    // recognised by its class name. An item without one gives an empty name.
    for (QObject* child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child->property("name").toString();
    }
    return {};
}

// GoogleTest makes a new object of this class for each test, so no window or page is carried over
// from one test to the next.
class PageInspectorView : public ::testing::Test {
protected:
    // Creates a new view on each call but hands them all the same page object.
    QQuickItem* show(const QString& engineLabel = "Claude", QSize size = {360, 800}) {
        return fixture.create("PageInspector.qml",
                              {{"page", QVariant::fromValue(&page)}, {"engineLabel", engineLabel}},
                              size);
    }
    // Gives null both when nothing has that name and when the object found is not an item, so
    // callers assert on it before using it.
    QQuickItem* item(QQuickItem* root, const QString& name) {
        return qobject_cast<QQuickItem*>(QmlFixture::find(root, name));
    }

    QmlFixture fixture;
    // The view gets a pointer to this object, so a later setPage reaches a view that is already on
    // show.
    PageView page;
};

TEST_F(PageInspectorView, ListsGoFirstThenTheControlsInPageOrder) {
    // The three controls cover a schema that can be formatted, an empty one and one that isn't
    // JSON.
    Page shown = pageWith({});
    shown.controls = {{"search", Control::Kind::query, R"({"type":"object","a/b":1})"},
                      {"add_to_cart", Control::Kind::mutation, "{}"},
                      {"list", Control::Kind::query, "not json"}};
    page.setPage(shown);
    QQuickItem* root = show();
    ASSERT_NE(root, nullptr);

    QQuickItem* controlsTab = item(root, "controlsTab");
    ASSERT_NE(controlsTab, nullptr);
    // The count is of the page's own controls. The "go" row, which the view adds itself, isn't in
    // it, so three controls make four rows below.
    EXPECT_EQ(controlsTab->property("text").toString(), "Controls (3)");
    fixture.click(controlsTab);
    EXPECT_EQ(root->property("tab").toString(), "controls");

    const QList<QQuickItem*> rows = QmlFixture::findAll(root, "control-row");
    ASSERT_EQ(rows.size(), 4);
    const QStringList expected[] = {
        {"go", "Navigate"}, {"search", "Query"}, {"add_to_cart", "Action"}, {"list", "Query"}};
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->property("name").toString(), expected[i][0]);
        EXPECT_EQ(rows[i]->property("kind").toString(), expected[i][1]);
        // The toggle must tell a screen reader both name and kind, as in "go, Navigate".
        EXPECT_EQ(accessibleName(item(rows[i], "control-row-toggle")),
                  expected[i][0] + ", " + expected[i][1]);
    }
    EXPECT_EQ(rows[1]->property("symbol").toString(), "magnifyingglass.circle");
    EXPECT_EQ(rows[2]->property("symbol").toString(), "pencil.circle");
    // A schema that can't be parsed is shown as it came instead of being hidden.
    EXPECT_EQ(rows[3]->property("detail").toString(), "not json");

    // Unfolding a row shows its schema pretty-printed; the chevron turns.
    EXPECT_TRUE(QmlFixture::findAll(root, "control-row-detail").isEmpty());
    fixture.click(item(rows[1], "control-row-toggle"));
    const QList<QQuickItem*> details = QmlFixture::findAll(root, "control-row-detail");
    ASSERT_EQ(details.size(), 1);
    const QString detail = details[0]->property("text").toString();
    // The schema was given on one line, so a line break shows that it was formatted.
    EXPECT_TRUE(detail.contains("\n")) << detail.toStdString();
    // Qt's JSON objects keep their keys sorted, so "a/b" comes before "type" although the source
    // has them the other way round.
    EXPECT_LT(detail.indexOf("\"a/b\""), detail.indexOf("\"type\"")) << detail.toStdString();

    // The chosen tab stays when the model opens another page.
    Page next = pageWith({}, "https://shop.example/other");
    next.controls = {{"one", Control::Kind::query, "{}"}};
    page.setPage(next);
    QmlFixture::settle();
    EXPECT_EQ(root->property("tab").toString(), "controls");
    // "go" and the one control of the new page; rows left over from the old page would raise the
    // count.
    EXPECT_EQ(QmlFixture::findAll(root, "control-row").size(), 2);
    EXPECT_EQ(controlsTab->property("text").toString(), "Controls (1)");

    // And when the page goes away and another comes, which makes its column anew.
    page.setPage(std::nullopt);
    QmlFixture::settle();
    EXPECT_TRUE(QmlFixture::findAll(root, "control-row").isEmpty());
    // The tab must be remembered outside the page's column, because that column was gone in
    // between.
    page.setPage(next);
    QmlFixture::settle();
    EXPECT_EQ(root->property("tab").toString(), "controls");
    EXPECT_EQ(QmlFixture::findAll(root, "control-row").size(), 2);
}

TEST_F(PageInspectorView, ShowsALockOnlyForHttpsAddresses) {
    // Both addresses go through a newly made view, so neither symbol can be left over from the
    // other.
    for (const auto& [uri, symbol] : {std::pair<QString, QString>{"http://a.example/", "globe"},
                                      {"https://a.example/", "lock.fill"}}) {
        page.setPage(pageWith({}, uri));
        QQuickItem* root = show();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(QmlFixture::find(root, "addressSymbol")->property("symbol").toString(), symbol)
            << uri.toStdString();
    }
}

TEST_F(PageInspectorView, CopiesTheAddress) {
    // Too long for the column, so copying the visible, shortened text instead of the address would
    // be noticed.
    const QString uri = "https://shop.example/a/very/long/path/that/is/shortened/in/the/middle";
    page.setPage(pageWith({}, uri));
    QQuickItem* root = show();
    ASSERT_NE(root, nullptr);
    QGuiApplication::clipboard()->setText("something else");
    fixture.click(item(root, "copyAddressButton"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), uri);
}

TEST_F(PageInspectorView, NamesTheEngineInTheEmptyState) {
    struct Case {
        QString engineLabel;
        QString sentence;
    };
    // The common end of the sentence. With an empty engine label its start must read "When the
    // model", not leave a hole.
    const QString rest =
        " opens a Zellori address, the page, its images and its controls appear here.";
    const Case cases[] = {{"Codex", "When Codex" + rest}, {"", "When the model" + rest}};
    for (const Case& c : cases) {
        QQuickItem* root = show(c.engineLabel);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(QmlFixture::findAll(root, "emptyTitle").size(), 1);
        EXPECT_EQ(QmlFixture::find(root, "emptyMessage")->property("text").toString(), c.sentence);
    }

    // A page arriving replaces the empty state; one going away brings it back.
    QQuickItem* root = show("Claude");
    // The view is already on show here, so this tests the switch itself and not how a view starts.
    page.setPage(pageWith({}));
    QmlFixture::settle();
    EXPECT_TRUE(QmlFixture::findAll(root, "emptyTitle").isEmpty());
    page.setPage(std::nullopt);
    QmlFixture::settle();
    EXPECT_EQ(QmlFixture::findAll(root, "emptyTitle").size(), 1);
}

// Here the page property isn't set at all, unlike a PageView that holds no page. The view must
// cope with both.
TEST_F(PageInspectorView, EmptyWithoutAPageObject) {
    QQuickItem* root =
        fixture.create("PageInspector.qml", {{"engineLabel", QString()}}, QSize(360, 600));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(QmlFixture::findAll(root, "emptyTitle").size(), 1);
    // The empty state's symbol is drawn 30 points square.
    auto* symbol = qobject_cast<QQuickItem*>(QmlFixture::find(root, "emptySymbol"));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("symbol").toString(), "doc.text.magnifyingglass");
    EXPECT_DOUBLE_EQ(symbol->width(), 30);
    EXPECT_DOUBLE_EQ(symbol->height(), 30);
}

TEST_F(PageInspectorView, ShowsTheImagesThatDecodeAndEnlargesThemInASheet) {
    // One wide and one tall picture, so that the width limits the first and the height the second.
    page.setPage(pageWith({png(200, 100), notAnImage(), png(60, 900)}));
    QQuickItem* root = show("Claude", {360, 900});
    ASSERT_NE(root, nullptr);

    const QList<QQuickItem*> images = QmlFixture::findAll(root, "pageImage");
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(accessibleName(images[0]), "Image 1 from the current Zellori page");
    EXPECT_EQ(accessibleName(images[1]), "Image 3 from the current Zellori page");
    // Fitted to the column (360 less the padding) and to 280 high.
    EXPECT_DOUBLE_EQ(images[0]->width(), 332);
    // 332 is 1.66 times the image's own 200, so small images are enlarged to fill the column, and
    // the height follows as 1.66 times 100.
    EXPECT_DOUBLE_EQ(images[0]->height(), 166);
    EXPECT_DOUBLE_EQ(images[1]->height(), 280);
    EXPECT_NEAR(images[1]->width(), 60 * 280.0 / 900, 1);  // layouts round to whole pixels

    fixture.click(images[0]);
    auto* sheet = QmlFixture::find(root, "enlargedImageSheet");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->property("opened").toBool());
    EXPECT_EQ(sheet->property("width").toReal(), 360);  // 480 wide, but never beyond the window
    // The image, 200 by 100, asks for 232 by 190, which the minimum raises to 480 by 360. The
    // window is 900 high, so the height stays as it is.
    EXPECT_EQ(sheet->property("height").toReal(), 360);

    // A new page while the sheet is open leaves the enlarged image in it: only "Done" closes it.
    page.setPage(pageWith({png(30, 30)}));
    QmlFixture::settle();
    ASSERT_EQ(QmlFixture::findAll(root, "pageImage").size(), 1);
    EXPECT_TRUE(sheet->property("visible").toBool());
    auto* enlarged = qobject_cast<QQuickItem*>(QmlFixture::find(sheet, "enlargedImage"));
    ASSERT_NE(enlarged, nullptr);
    EXPECT_EQ(enlarged->property("status").toInt(), 1);  // Image.Ready
    // Still the size of the old page's picture and not 30 by 30, so the sheet neither lost its
    // image nor took the new one.
    EXPECT_EQ(enlarged->property("sourceSize").toSize(), QSize(200, 100));

    // Sent to the window and not to the button, so "Done" has to answer to Return without being
    // clicked.
    QTest::keyClick(&fixture.window(), Qt::Key_Return);
    QmlFixture::settle();
    EXPECT_FALSE(sheet->property("visible").toBool());
    // The content must forget the enlarged image too, not just hide the sheet.
    EXPECT_TRUE(QmlFixture::find(root, "pageContent")->property("enlarged").isNull());
}

TEST_F(PageInspectorView, CopiesAnImageFromItsContextMenu) {
    // The broken image comes first, so the second picture drawn is the third on the page. A mix-up
    // between index and number would copy the wrong one, which the 10 by 40 size shows.
    page.setPage(pageWith({notAnImage(), png(30, 20), png(10, 40)}));
    QQuickItem* root = show();
    ASSERT_NE(root, nullptr);
    const QList<QQuickItem*> images = QmlFixture::findAll(root, "pageImage");
    ASSERT_EQ(images.size(), 2);

    QGuiApplication::clipboard()->setText("something else");
    fixture.click(images[1], Qt::RightButton);
    // Looked up under the clicked picture, so the menu entry is the one belonging to that picture.
    QQuickItem* copy = item(images[1], "copyImageItem");
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isVisible());
    fixture.click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QSize(10, 40));
    // The text set before must be gone: copying replaces the clipboard's content instead of adding
    // to it.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

}  // namespace
}  // namespace zellori
