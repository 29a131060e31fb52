// The image list and view: opening, selecting, closing, saving, zooming, centring, panning,
// unreadable files, shortcuts and dropped files, driven through the real handlers.
#include "ImageTabFixture.h"

#include "ImageControl.h"
#include "imgtools.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace {

// Reads the names from the widget, not from ImageFiles, so a test can compare the two and notice
// when the rows and the stored paths no longer match.
QStringList listedNames(const TMainForm &form)
{
    QStringList names;
    for (int i = 0; i < form.ListBoxImage->count(); ++i)
        names << form.ListBoxImage->item(i)->text();
    return names;
}

// Builds the text expected in LabelDiop. The number is written with a point, which is then
// exchanged for the system's decimal separator: "0.50" is expected as "0,50" on a system that uses
// a comma, so the tests do not depend on the locale.
QString zoomLabel(const char *number)
{
    return QStringLiteral("Увеличение\t: ") +
           QString::fromLatin1(number).replace('.', QLocale::system().decimalPoint());
}

// The buttons that need an open image.
std::vector<QToolButton *> imageButtons(const TMainForm &form)
{
    return {form.ToolButtonDelImage, form.ToolButtonDelAllImage, form.ToolButtonSaveAs,
            form.ToolButtonPrint,    form.ToolButtonView3D,      form.ToolButtonDioPlus,
            form.ToolButtonDioNorm,  form.ToolButtonDioMinus};
}

} // namespace

TEST_F(ImageTabTest, OpeningSeveralFilesListsThemInOrderAndShowsTheLast)
{
    showForm();
    // The widths 40, 41 and 42 differ as well as the colours, so a size check alone already tells
    // which of the three files is on view.
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    const QString b = imageFile("b.bmp", solidImage(41, 30, Qt::green));
    const QString c = imageFile("c.png", solidImage(42, 30, Qt::blue));
    // A single answer carrying three paths stands for one dialog in which three files were picked;
    // the check for exactly one dialog call relies on this.
    dialogs.openAnswers = {lines({a, b, c})};
    form->ToolButtonOpen->click();

    // Fatal on purpose, because the next lines index the first call.
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("Открытие изображения"));
    EXPECT_EQ(dialogs.calls[0].argument, form->ImageDir);
    EXPECT_EQ(*form->ImageFiles, QStringList({a, b, c}));
    EXPECT_EQ(listedNames(*form), QStringList({"a.png", "b.bmp", "c.png"}));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 2);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, solidImage(42, 30, Qt::blue)));
    EXPECT_TRUE(samePixels(form->Image->picture(), solidImage(42, 30, Qt::blue)));
    EXPECT_EQ(form->Image->size(), QSize(42, 30));
    EXPECT_EQ(form->LabelIm->text(), QStringLiteral("Размер\t\t: 42x30"));
    EXPECT_EQ(form->LabelDiop->text(), zoomLabel("1.00"));
    EXPECT_FALSE(form->PanelProp->isHidden());
    for (QToolButton *button : imageButtons(*form))
        EXPECT_TRUE(button->isEnabled()) << button->toolTip().toStdString();

    // The first entry is read from disk again when the user picks it.
    writeImage(a, solidImage(40, 30, Qt::yellow));
    // The file now holds yellow at the same size. Red pixels after the click would mean that the
    // picture from the first opening was kept, and the size could not reveal it.
    QListWidget *list = form->ListBoxImage;
    // visualItemRect gives viewport coordinates, and item views take their mouse input through the
    // viewport, so the click is sent there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, solidImage(40, 30, Qt::yellow)));
    EXPECT_TRUE(samePixels(form->Image->picture(), solidImage(40, 30, Qt::yellow)));
    EXPECT_TRUE(messages.shown.empty());
}

// Opening two files leaves row 1 current, so Up leads to row 0 and Down back to row 1. No click
// handler is called here: the change of row alone has to load and show the entry.
TEST_F(ImageTabTest, MovingTheSelectionWithTheKeyboardShowsTheEntry)
{
    showForm();
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    const QString b = imageFile("b.png", solidImage(50, 30, Qt::blue));
    dialogs.openAnswers = {lines({a, b})};
    form->ToolButtonOpenClick();
    form->ListBoxImage->setFocus();
    QTest::keyClick(form->ListBoxImage, Qt::Key_Up);
    EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
    EXPECT_EQ(form->Image->size(), QSize(40, 30));
    QTest::keyClick(form->ListBoxImage, Qt::Key_Down);
    EXPECT_EQ(form->Image->size(), QSize(50, 30));
}

struct SelectionCase
{
    const char *name;
    // Acts on a list of three entries with the last one selected; returns the row expected
    // to be selected and shown afterwards.
    std::function<int(QListWidget &)> gesture;
    // GoogleTest finds this function by argument-dependent lookup and prints the case by name;
    // without it a failure would show the raw bytes of the struct.
    friend void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }
};

// ImageTabTest already is a GoogleTest fixture, so only the parameter interface is added;
// GetParam() comes from there.
class SelectionTest : public ImageTabTest, public testing::WithParamInterface<SelectionCase>
{
};

// The point is in viewport coordinates, so mouse events that use it must go to list.viewport().
// The row must exist, since item() returns null for any other.
static QPoint itemCentre(QListWidget &list, int row)
{
    return list.visualItemRect(list.item(row)).center();
}

// Runs one gesture on three open files and then compares four things that must agree: the selected
// item, the current row, the current bitmap and the picture on view. Qt keeps the current row and
// the selection separately, so a gesture can move one without the other.
TEST_P(SelectionTest, TheHighlightedEntryIsTheOneShown)
{
    showForm();
    const std::vector<QImage> images{solidImage(40, 30, Qt::red), solidImage(41, 30, Qt::green),
                                     solidImage(42, 30, Qt::blue)};
    const QStringList paths{imageFile("a.png", images[0]), imageFile("b.png", images[1]),
                            imageFile("c.png", images[2])};
    dialogs.openAnswers = {lines(paths)};
    form->ToolButtonOpenClick();
    QListWidget &list = *form->ListBoxImage;

    const int expected = GetParam().gesture(list);
    // Lets whatever the gesture has posted to the event loop finish before the state is read.
    QCoreApplication::processEvents();
    // An empty selection has to stop the test here, because constFirst() below needs at least one
    // item.
    ASSERT_EQ(list.selectedItems().size(), 1);
    EXPECT_EQ(list.row(list.selectedItems().constFirst()), expected);
    EXPECT_EQ(list.currentRow(), expected);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, images[std::size_t(expected)]));
    EXPECT_TRUE(samePixels(form->Image->picture(), images[std::size_t(expected)]));
    EXPECT_TRUE(messages.shown.empty());
}

// The lambda at the end turns the name of a case into the suffix of its test name, so the names
// must be unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectionTest,
    testing::Values(SelectionCase{"Click",
                                  [](QListWidget &list) {
                                      QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                                                        itemCentre(list, 0));
                                      return 0;
                                  }},
                    SelectionCase{"PressOnOneDragToAnother",
                                  [](QListWidget &list) {
                                      // The press selects row 0 and the move carries the pointer
                                      // to row 1 with the button still down. The entry under the
                                      // pointer at the release is the one that must end up both
                                      // selected and shown.
                                      QTest::mousePress(list.viewport(), Qt::LeftButton, {},
                                                        itemCentre(list, 0));
                                      QTest::mouseMove(list.viewport(), itemCentre(list, 1));
                                      QTest::mouseRelease(list.viewport(), Qt::LeftButton, {},
                                                          itemCentre(list, 1));
                                      return 1;
                                  }},
                    SelectionCase{"CtrlClickOnTheSelectedEntry",
                                  [](QListWidget &list) {
                                      // In Qt's single selection mode a Ctrl click on the selected
                                      // item deselects it. Here row 2 must stay selected,
                                      // otherwise a picture would be on view with no entry
                                      // highlighted.
                                      QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier,
                                                        itemCentre(list, 2));
                                      return 2;
                                  }},
                    SelectionCase{"CtrlSpaceOnTheSelectedEntry",
                                  [](QListWidget &list) {
                                      // The keyboard counterpart of the Ctrl click: Ctrl+Space
                                      // toggles the current item in Qt, yet row 2 has to remain
                                      // selected.
                                      QTest::keyClick(&list, Qt::Key_Space, Qt::ControlModifier);
                                      return 2;
                                  }},
                    SelectionCase{"CtrlUpMovesTheCurrentEntry",
                                  [](QListWidget &list) {
                                      // The selection has to follow the current row from 2 to 1
                                      // instead of staying behind on the old entry.
                                      QTest::keyClick(&list, Qt::Key_Up, Qt::ControlModifier);
                                      return 1;
                                  }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImageTabTest, AFileOpenedTwiceIsListedTwice)
{
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    // Two answers, one for each click, so the same path arrives through two separate dialogs.
    dialogs.openAnswers = {a, a};
    form->ToolButtonOpenClick();
    form->ToolButtonOpenClick();
    EXPECT_EQ(*form->ImageFiles, QStringList({a, a}));
    EXPECT_EQ(listedNames(*form), QStringList({"a.png", "a.png"}));
    // Both rows have the same name and path, so only the row number tells that the newly added
    // entry, not the first one with that path, became current.
    EXPECT_EQ(form->ListBoxImage->currentRow(), 1);
}

TEST_F(ImageTabTest, CancellingTheOpenDialogChangesNothing)
{
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    // The null string is the answer of a cancelled dialog.
    dialogs.openAnswers = {a, QString()};
    form->ToolButtonOpenClick();
    // Equal cache keys mean that the view still refers to the same image data. Comparing pixels
    // would also pass if the same picture had been loaded a second time.
    const qint64 picture = form->Image->picture().cacheKey();
    form->ToolButtonOpenClick();
    EXPECT_EQ(*form->ImageFiles, QStringList({a}));
    EXPECT_EQ(form->Image->picture().cacheKey(), picture);
}

struct CloseCase
{
    const char *name;
    int files;
    int closed;   // the selected entry when the close button is pressed
    int selected; // the selection afterwards, -1 for an empty list
    friend void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }
};

class CloseImageTest : public ImageTabTest, public testing::WithParamInterface<CloseCase>
{
};

// Opens the given number of files, closes one through the button and checks the list, the
// selection and the view. When the list becomes empty, the view, the panel and the buttons must go
// back to their state without an image.
TEST_P(CloseImageTest, SelectsTheEntryBeforeAndShowsIt)
{
    const CloseCase &c = GetParam();
    QStringList paths;
    // Number, width and colour are tied together, so the picture expected later can be rebuilt
    // from the number alone: file 3 is 43 pixels wide with a red value of 60.
    for (int i = 0; i < c.files; ++i)
        paths << imageFile(QStringLiteral("f%1.png").arg(i), solidImage(40 + i, 30, QColor(20 * i, 100, 50)));
    dialogs.openAnswers = {lines(paths)};
    form->ToolButtonOpenClick();
    // In the cases "Last" and "Only" this row is already current after opening, so setCurrentRow
    // reports no change. The direct call of the click handler makes all cases go through the same
    // path.
    form->ListBoxImage->setCurrentRow(c.closed);
    form->ListBoxImageClick();

    form->ToolButtonDelImage->click();
    // The expected list is shortened in the same way as the form's list. From here on positions in
    // paths are rows, no longer file numbers.
    paths.removeAt(c.closed);
    EXPECT_EQ(*form->ImageFiles, paths);
    EXPECT_EQ(form->ListBoxImage->count(), paths.size());
    EXPECT_EQ(form->ListBoxImage->currentRow(), c.selected);
    if (c.selected >= 0) {
        // Turns the row after closing back into a file number, as rows from the closed one on have
        // moved up by one. "First" closes 0 and selects row 0, which is file 1; "ThirdOfFive"
        // closes 2 and selects row 1, which is still file 1.
        const int file = c.selected >= c.closed ? c.selected + 1 : c.selected;
        EXPECT_TRUE(
            samePixels(form->Image->picture(), solidImage(40 + file, 30, QColor(20 * file, 100, 50))));
        EXPECT_FALSE(form->PanelProp->isHidden());
    } else {
        EXPECT_TRUE(form->Image->picture().isNull());
        EXPECT_EQ(form->Image->size(), QSize(0, 0));
        EXPECT_TRUE(form->PanelProp->isHidden());
        for (QToolButton *button : imageButtons(*form))
            EXPECT_FALSE(button->isEnabled()) << button->toolTip().toStdString();
        // Opening is the one command that must stay available with an empty list, or the user
        // could not add an image again.
        EXPECT_TRUE(form->ToolButtonOpen->isEnabled());
    }
    // Closing touches no file.
    for (int i = 0; i < c.files; ++i)
        EXPECT_TRUE(QFile::exists(form->ImageDir + QStringLiteral("f%1.png").arg(i)));
}

// The selection goes to the row before the closed one, but not below 0: closing 2 of five gives 1
// and closing 0 of three gives 0. With nothing left it is -1, Qt's value for no current row.
INSTANTIATE_TEST_SUITE_P(Table, CloseImageTest,
                         testing::Values(CloseCase{"First", 3, 0, 0}, CloseCase{"ThirdOfFive", 5, 2, 1},
                                         CloseCase{"Last", 3, 2, 1}, CloseCase{"Only", 1, 0, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImageTabTest, ClosingAllEmptiesListAndView)
{
    QStringList paths;
    for (int i = 0; i < 3; ++i)
        paths << imageFile(QStringLiteral("f%1.png").arg(i), solidImage(40, 30, Qt::red));
    dialogs.openAnswers = {lines(paths)};
    form->ToolButtonOpenClick();
    // The middle entry is made current, so there are entries both before and after the selected
    // one when all are closed.
    form->ListBoxImage->setCurrentRow(1);
    form->ToolButtonDelAllImage->click();
    EXPECT_TRUE(form->ImageFiles->isEmpty());
    EXPECT_EQ(form->ListBoxImage->count(), 0);
    EXPECT_TRUE(form->Image->picture().isNull());
    EXPECT_TRUE(form->PanelProp->isHidden());
    EXPECT_FALSE(form->ToolButtonDelImage->isEnabled());
    // With the list empty the view stays empty, whatever the current bitmap holds.
    form->ShowImage();
    EXPECT_TRUE(form->Image->picture().isNull());
}

// Walks through a fixed sequence of button presses. Each step starts from the zoom the previous
// one left, so the rows of the table cannot be reordered or removed on their own.
TEST_F(ImageTabTest, ZoomStepsByTwoAndStopsAtItsLimitsWithoutRedrawing)
{
    dialogs.openAnswers = {imageFile("a.png", solidImage(40, 30, Qt::red))};
    form->ToolButtonOpenClick();
    struct Step
    {
        QToolButton *button;
        float zoom;
        QSize size;
        const char *label;
        // False only for a press at a limit, where the zoom cannot change any further.
        bool redraws;
    };
    // Sizes are truncated while the label is rounded: at 0.25 the height 30 gives 7.5 and is drawn
    // as 7, and 0.125 is labelled "0.13". The second press of the normal size button at zoom 1
    // still redraws, unlike a press at 8 or at 0.125.
    const Step steps[] = {
        {form->ToolButtonDioPlus, 2.0f, {80, 60}, "2.00", true},
        {form->ToolButtonDioPlus, 4.0f, {160, 120}, "4.00", true},
        {form->ToolButtonDioPlus, 8.0f, {320, 240}, "8.00", true},
        {form->ToolButtonDioPlus, 8.0f, {320, 240}, "8.00", false},
        {form->ToolButtonDioNorm, 1.0f, {40, 30}, "1.00", true},
        {form->ToolButtonDioMinus, 0.5f, {20, 15}, "0.50", true},
        {form->ToolButtonDioMinus, 0.25f, {10, 7}, "0.25", true},
        {form->ToolButtonDioMinus, 0.125f, {5, 3}, "0.13", true},
        {form->ToolButtonDioMinus, 0.125f, {5, 3}, "0.13", false},
        {form->ToolButtonDioNorm, 1.0f, {40, 30}, "1.00", true},
        {form->ToolButtonDioNorm, 1.0f, {40, 30}, "1.00", true},
    };
    for (const Step &step : steps) {
        const qint64 before = form->Image->picture().cacheKey();
        // Zoom 1 shares the current bitmap; a redraw there is seen through the cleared label.
        form->LabelDiop->clear();
        step.button->click();
        // An exact comparison is fine here, because all the zoom values are powers of two and a
        // float holds them without rounding.
        EXPECT_EQ(form->Zoom, step.zoom);
        EXPECT_EQ(form->Image->size(), step.size) << step.zoom;
        // Above zoom 1 the view holds the current bitmap itself, never an enlarged copy.
        EXPECT_EQ(form->Image->picture().size() * form->Image->magnification(), step.size) << step.zoom;
        if (step.zoom > 1.0f) {
            // Equal keys prove that the bitmap is shared. At zoom 8 an enlarged copy would need 64
            // times the pixels of the original.
            EXPECT_EQ(form->Image->picture().cacheKey(), form->CurrentBmp->cacheKey()) << step.zoom;
        }
        // The label was cleared before the click, so text in it proves that a redraw took place
        // and an empty label proves that none did.
        EXPECT_EQ(form->LabelDiop->text().isEmpty(), !step.redraws) << step.zoom;
        if (step.redraws)
            EXPECT_EQ(form->LabelDiop->text(), zoomLabel(step.label));
        else
            EXPECT_EQ(form->Image->picture().cacheKey(), before) << step.zoom;
        // The size label keeps naming the size of the bitmap itself, whatever the zoom.
        EXPECT_EQ(form->LabelIm->text(), QStringLiteral("Размер\t\t: 40x30"));
    }
}

// A picture whose every pixel differs from its neighbours: black and white alternate, and the
// red channel tells the column, the green one the row.
static QImage pixelGrid(int width, int height)
{
    QImage image(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int v = (x + y) % 2 ? 255 : 0;
            // The blue channel alternates between 0 and 255 like a chessboard, and the test of the
            // reduced view reads only this channel. Red and green wrap at 256, so column 300 has
            // red 44.
            image.setPixelColor(x, y, QColor(x % 256, y % 256, v));
        }
    }
    return image;
}

struct ZoomPixelsCase
{
    const char *name;
    int steps; // presses of the zoom-in button (negative: zoom-out)
    bool sharp;
    friend void PrintTo(const ZoomPixelsCase &c, std::ostream *os) { *os << c.name; }
};

class ZoomPixelsTest : public ImageTabTest, public testing::WithParamInterface<ZoomPixelsCase>
{
};

// Renders the view after a number of zoom presses and compares it with the source pixel by pixel.
// Enlarging must repeat each source pixel as a square, while reducing must mix neighbours.
TEST_P(ZoomPixelsTest, EnlargedPixelsAreSharpSquaresReducedOnesSmooth)
{
    const ZoomPixelsCase &c = GetParam();
    showForm();
    const QImage source = pixelGrid(32, 24);
    dialogs.openAnswers = {imageFile("grid.png", source)};
    form->ToolButtonOpenClick();
    for (int i = 0; i < std::abs(c.steps); ++i)
        (c.steps > 0 ? form->ToolButtonDioPlus : form->ToolButtonDioMinus)->click();
    // The conversion gives both images opaque 32-bit pixel values, so that pixel() of the grab can
    // be compared directly with pixel() of the source.
    const QImage shown = form->Image->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The loops below turn positions in the grab into source positions, which is valid only if one
    // grabbed pixel is one widget pixel.
    ASSERT_EQ(shown.size(), form->Image->size());
    if (c.sharp) {
        // Taken only in the sharp branch: there the zoom is 2, 4 or 8, while a reduced zoom such
        // as 0.5 would become 0 and be used as a divisor.
        const int zoom = int(form->Zoom);
        for (int y = 0; y < shown.height(); ++y) {
            // The integer division maps a whole square to one source pixel: at zoom 4 the columns
            // 8 to 11 all read source column 2.
            for (int x = 0; x < shown.width(); ++x)
                ASSERT_EQ(shown.pixel(x, y), source.pixel(x / zoom, y / zoom)) << x << "," << y;
        }
    } else {
        // Neighbours are averaged: no pixel keeps the pure black or white of the grid.
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const int blue = qBlue(shown.pixel(x, y));
                // Averaging two by two grid pixels mixes two zeros with two values of 255 and
                // gives about 127, as does averaging four by four. Picking single pixels instead
                // would give 0 or 255, both outside these bounds.
                ASSERT_TRUE(blue > 40 && blue < 215) << x << "," << y << ": " << blue;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ZoomPixelsTest,
                         testing::Values(ZoomPixelsCase{"Two", 1, true}, ZoomPixelsCase{"Four", 2, true},
                                         ZoomPixelsCase{"Eight", 3, true}, ZoomPixelsCase{"Half", -1, false},
                                         ZoomPixelsCase{"Quarter", -2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ScrolledCase
{
    const char *name;
    QSize image;
    friend void PrintTo(const ScrolledCase &c, std::ostream *os) { *os << c.name; }
};

class ScrolledAtEightTest : public ImageTabTest, public testing::WithParamInterface<ScrolledCase>
{
};

// Compares what is really on the screen after scrolling with the source pixels that belong there.
// A repaint of the whole widget would hide a strip drawn at the wrong offset, so the test reads
// the screen and not the widget.
TEST_P(ScrolledAtEightTest, TheScreenShowsThePixelsScrolledTo)
{
    showForm();
    const QImage source = pixelGrid(GetParam().image.width(), GetParam().image.height());
    dialogs.openAnswers = {imageFile("grid.png", source)};
    form->ToolButtonOpenClick();
    for (int i = 0; i < 3; ++i)
        form->ToolButtonDioPlusClick();
    // Three presses lead from 1 over 2 and 4 to 8, the factor used for all the positions below.
    ASSERT_EQ(form->Image->size(), GetParam().image * 8);
    QWidget *viewport = form->ImageBox->viewport();
    // What the X server shows: scrolling moves what was drawn and draws only the strips that
    // come into view.
    for (const QPoint &to : {QPoint(100000, 100000), QPoint(777, 55), QPoint(800, 60)}) {
        // The scroll bar limits the value to its range, so 100000 means the far corner. After the
        // jump back to 777, the step to 800 moves the view by just 23 pixels, so most of what was
        // drawn can be moved rather than drawn again.
        form->ImageBox->horizontalScrollBar()->setValue(to.x());
        form->ImageBox->verticalScrollBar()->setValue(to.y());
        // Scrolling and painting go through the event loop, and handling one event can post
        // another, so several passes are made before the screen is read.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        // grabWindow expects coordinates relative to the window whose id it gets, so the corner of
        // the viewport is translated into the form's coordinates.
        const QPoint corner = viewport->mapTo(form.get(), QPoint(0, 0));
        const QImage shown =
            form->screen()
                ->grabWindow(form->winId(), corner.x(), corner.y(), viewport->width(), viewport->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), viewport->size());
        // The position of the picture inside the viewport, which is negative once scrolled.
        // Subtracting it gives the place in the enlarged picture: at -777 the screen column 0 is
        // enlarged column 777, source column 97.
        const QPoint origin = form->Image->pos();
        // Makes sure that the picture really was scrolled sideways. It also keeps x - origin.x()
        // positive for each column that is read.
        ASSERT_LT(origin.x(), 0);
        // A picture lower than the view is centred in it.
        const int bottom = std::min(shown.height(), form->Image->height() + origin.y());
        // Begins below the upper margin when the picture is centred vertically. The strides 3 and
        // 5 share no factor with 8, so the samples fall on every offset inside the enlarged
        // squares, edges included.
        for (int y = std::max(0, origin.y()); y < bottom; y += 3) {
            for (int x = 0; x < shown.width(); x += 5)
                ASSERT_EQ(shown.pixel(x, y), source.pixel((x - origin.x()) / 8, (y - origin.y()) / 8))
                    << to.x() << "," << to.y() << ": " << x << "," << y;
        }
    }
}

// The strip is 40000 pixels wide at 8x, beyond the signed 16-bit limit of 32767, and only 320
// high. The grid becomes 2400x1600.
INSTANTIATE_TEST_SUITE_P(Table, ScrolledAtEightTest,
                         testing::Values(ScrolledCase{"Grid300x200", {300, 200}},
                                         // Wider at 8x than 16-bit window coordinates reach.
                                         ScrolledCase{"Strip5000x40", {5000, 40}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImageTabTest, BelowZoomOneEveryChangeOfTheBitmapIsShown)
{
    // Frames of one series have one size: the reduction must follow the bitmap, not its size.
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    const QString b = imageFile("b.png", solidImage(40, 30, Qt::blue));
    dialogs.openAnswers = {lines({a, b})};
    form->ToolButtonOpenClick();
    // At zoom 0.5 the view holds a reduced copy of 20x15 instead of the bitmap itself, and that
    // copy is what could go stale.
    form->ToolButtonDioMinusClick();
    // The point (10, 10) lies inside the reduced 20x15 picture, not just inside the original.
    const auto shownColour = [&] { return form->Image->picture().pixelColor(10, 10); };
    EXPECT_EQ(shownColour(), QColor(Qt::blue));
    // Both files are 40x30, so a reduction kept by size alone would still be blue here.
    form->ListBoxImage->setCurrentRow(0);
    EXPECT_EQ(shownColour(), QColor(Qt::red));
    // The live run writes into the current bitmap and redraws.
    form->CurrentBmp->fill(Qt::green);
    form->ShowImage();
    // The bitmap was changed in place, with the same object and the same size, and the call of
    // ShowImage has to notice the new contents.
    EXPECT_EQ(shownColour(), QColor(Qt::green));
    // A resize redraws the same reduction.
    const qint64 reduced = form->Image->picture().cacheKey();
    form->FormResize();
    // The bitmap did not change, so the reduction must be reused. An equal key shows that it was
    // not computed again, which equal pixels could not show.
    EXPECT_EQ(form->Image->picture().cacheKey(), reduced);
}

// The zoom belongs to the view and not to the entry: 40x30 appears as 80x60 although the factor 2
// was set while the other file was on view.
TEST_F(ImageTabTest, ZoomSurvivesSelectionChanges)
{
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    const QString b = imageFile("b.png", solidImage(60, 20, Qt::blue));
    dialogs.openAnswers = {lines({a, b})};
    form->ToolButtonOpenClick();
    form->ToolButtonDioPlusClick();
    form->ListBoxImage->setCurrentRow(0);
    form->ListBoxImageClick();
    EXPECT_EQ(form->Image->size(), QSize(80, 60));
    EXPECT_EQ(form->LabelDiop->text(), zoomLabel("2.00"));
}

struct SmallZoomCase
{
    const char *name;
    int width;
    int drawnWidth; // at zoom 0.125; 0 draws nothing
    friend void PrintTo(const SmallZoomCase &c, std::ostream *os) { *os << c.name; }
};

class SmallZoomTest : public ImageTabTest, public testing::WithParamInterface<SmallZoomCase>
{
};

// Three presses of the zoom-out button give 0.125. Width 100 becomes 12.5 and is cut to 12, width
// 8 gives exactly 1, and width 7 gives 0.875 and so 0. With a side of 0 there is no picture to
// draw, and the view must hold a null one.
TEST_P(SmallZoomTest, SizesTruncateAndAZeroSideDrawsNothing)
{
    const SmallZoomCase &c = GetParam();
    dialogs.openAnswers = {imageFile("a.png", solidImage(c.width, 30, Qt::red))};
    form->ToolButtonOpenClick();
    for (int i = 0; i < 3; ++i)
        form->ToolButtonDioMinusClick();
    ASSERT_EQ(form->Zoom, 0.125f);
    EXPECT_EQ(form->Image->width(), c.drawnWidth);
    // The height 3.75 is cut to 3 in all cases, even when the width has become 0.
    EXPECT_EQ(form->Image->height(), 3);
    EXPECT_EQ(form->Image->picture().isNull(), c.drawnWidth == 0);
    if (c.drawnWidth > 0) {
        EXPECT_EQ(form->Image->picture().width(), c.drawnWidth);
    }
    EXPECT_EQ(form->LabelIm->text(), QStringLiteral("Размер\t\t: %1x30").arg(c.width));
}

INSTANTIATE_TEST_SUITE_P(Table, SmallZoomTest,
                         testing::Values(SmallZoomCase{"Width100", 100, 12}, SmallZoomCase{"Width8", 8, 1},
                                         SmallZoomCase{"Width7", 7, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Follows one view through a small image, a large one, dragging, a resize of the window and back
// to the small image. Viewport sizes are read again after each change, since scroll bars that
// appear or vanish change the space available.
TEST_F(ImageTabTest, SmallImageIsCentredAndLargeOneScrolledToItsCentre)
{
    showForm();
    const QString small = imageFile("small.png", solidImage(40, 30, Qt::red));
    const QString large = imageFile("large.png", solidImage(2000, 1500, Qt::green));
    QScrollBar *horizontal = form->ImageBox->horizontalScrollBar();
    QScrollBar *vertical = form->ImageBox->verticalScrollBar();

    // Two separate answers: the first click opens the small image and the second the large one.
    dialogs.openAnswers = {small, large};
    form->ToolButtonOpenClick();
    // The layout has to settle before the viewport is measured, as the expected position is
    // computed from its size.
    QCoreApplication::processEvents();
    const QSize client = form->ImageBox->viewport()->size();
    EXPECT_EQ(form->Image->pos(), QPoint((client.width() - 40) / 2, (client.height() - 30) / 2));
    EXPECT_EQ(horizontal->value(), 0);
    EXPECT_EQ(vertical->value(), 0);
    // A maximum of 0 means there is no range to scroll, which is stronger than a value that just
    // happens to be 0.
    EXPECT_EQ(horizontal->maximum(), 0);

    form->ToolButtonOpenClick();
    // What the user sees once the event loop has run: the scroll bars are in place by then.
    QCoreApplication::processEvents();
    const QSize scrolled = form->ImageBox->viewport()->size();
    // The centring formulas below hold only if the picture is larger than the view in both
    // directions, so a larger viewport ends the test here.
    ASSERT_LT(scrolled.width(), 2000);
    ASSERT_LT(scrolled.height(), 1500);
    EXPECT_EQ(horizontal->value(), (2000 - scrolled.width()) / 2);
    EXPECT_EQ(vertical->value(), (1500 - scrolled.height()) / 2);
    EXPECT_EQ(form->Image->pos(), QPoint(-horizontal->value(), -vertical->value()));

    // A drag with any button moves the picture with the pointer.
    const int h0 = horizontal->value(), v0 = vertical->value();
    // The global positions are computed from the picture's place at the time each event is built.
    // This matters because the picture itself moves under the pointer while it is dragged.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(500, 400),
                      form->Image->mapToGlobal(QPointF(500, 400)), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(form->Image, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(470, 390), form->Image->mapToGlobal(QPointF(470, 390)),
                     Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form->Image, &move);
    // The pointer went 30 to the left and 10 up. The picture follows it, so the scroll values grow
    // by the same amounts.
    EXPECT_EQ(horizontal->value(), h0 + 30);
    EXPECT_EQ(vertical->value(), v0 + 10);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(470, 390),
                        form->Image->mapToGlobal(QPointF(470, 390)), Qt::RightButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(form->Image, &release);
    EXPECT_FALSE(form->Panning);
    // The box keeps the position in its range.
    form->ImageMouseDown(QPoint(0, 0));
    form->ImageMouseMove(QPoint(-5000, -5000));
    // A drag by 5000 asks for far more than a 2000x1500 picture can scroll, so both values stop at
    // their maximum.
    EXPECT_EQ(horizontal->value(), horizontal->maximum());
    EXPECT_EQ(vertical->value(), vertical->maximum());
    form->ImageMouseUp();
    // A move after the release must not scroll. If the drag were still active, this one would pull
    // the picture back towards 0.
    form->ImageMouseMove(QPoint(5000, 5000));
    EXPECT_EQ(horizontal->value(), horizontal->maximum());

    // Resizing the window draws and centres again.
    form->resize(1200, 800);
    // The window system may apply the new size later, so the test waits for the viewport to change
    // instead of measuring at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ImageBox->viewport()->size() != scrolled; }));
    QCoreApplication::processEvents();
    const QSize resized = form->ImageBox->viewport()->size();
    ASSERT_NE(resized, scrolled);
    // The view stood at the far corner before the resize, so a centred value proves that the
    // position was computed anew and not kept.
    EXPECT_EQ(horizontal->value(), (2000 - resized.width()) / 2);
    EXPECT_EQ(vertical->value(), (1500 - resized.height()) / 2);

    // Back to the small one: centred again, no scrolling left over.
    form->ListBoxImage->setCurrentRow(0);
    form->ListBoxImageClick();
    QCoreApplication::processEvents();
    // The scroll bars of the large image are no longer needed and give their space back, so the
    // size measured earlier would give a wrong centre.
    const QSize last = form->ImageBox->viewport()->size();
    EXPECT_EQ(horizontal->maximum(), 0);
    EXPECT_EQ(form->Image->pos(), QPoint((last.width() - 40) / 2, (last.height() - 30) / 2));
}

// Covers three kinds of bad file: text under a picture's name, a JPEG cut in half and a path that
// does not exist. Each must give one message and leave the list, the current bitmap and the view
// untouched.
TEST_F(ImageTabTest, UnreadableFilesAreReportedAndNotListed)
{
    const QString good = imageFile("good.png", solidImage(40, 30, Qt::red));
    const QString other = imageFile("other.png", solidImage(50, 30, Qt::blue));
    const QString text = form->ImageDir + "notes.jpg";
    {
        // The inner scope closes the file before the form reads it, so the contents have reached
        // the disk.
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    const QString cut = imageFile("cut.jpg", solidImage(64, 64, Qt::green));
    // Half of a real JPEG begins with a valid header. A reader that looks only at the start of the
    // file, or accepts a partly decoded picture, would take it for readable.
    const QByteArray jpeg = fileBytes(cut);
    {
        QFile file(cut);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(jpeg.left(jpeg.size() / 2));
    }
    const QString missing = form->ImageDir + "missing.png";

    // One answer for each of the three clicks: a good file, three bad ones, and a good one
    // followed by a bad one.
    dialogs.openAnswers = {good, lines({text, cut, missing}), lines({other, missing})};
    form->ToolButtonOpenClick();
    const qint64 picture = form->Image->picture().cacheKey();

    // None readable: three messages, list and view as they were.
    form->ToolButtonOpenClick();
    ASSERT_EQ(messages.shown.size(), 3u);
    const QStringList bad{text, cut, missing};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages.shown[i].text, QStringLiteral("Не удалось прочитать файл:\n") + bad[i]);
        EXPECT_EQ(messages.shown[i].caption, QStringLiteral("Focalis 3D"));
        EXPECT_EQ(messages.shown[i].icon, QMessageBox::Warning);
    }
    EXPECT_EQ(*form->ImageFiles, QStringList({good}));
    EXPECT_EQ(form->Image->picture().cacheKey(), picture);
    // The current bitmap is checked apart from the view, as a failed read could have overwritten
    // it without a redraw.
    EXPECT_TRUE(samePixels(*form->CurrentBmp, solidImage(40, 30, Qt::red)));

    // A readable file before an unreadable last one is still listed and shown.
    form->ToolButtonOpenClick();
    EXPECT_EQ(*form->ImageFiles, QStringList({good, other}));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 1);
    EXPECT_TRUE(samePixels(form->Image->picture(), solidImage(50, 30, Qt::blue)));
    // Three messages came from the second dialog and just one from the third, for the missing
    // file.
    EXPECT_EQ(messages.shown.size(), 4u);

    // Files added by other parts of the program follow the same rule.
    form->AddImageFile(text);
    EXPECT_EQ(form->ImageFiles->size(), 2);
    EXPECT_EQ(messages.shown.size(), 5u);
    EXPECT_FALSE(form->LoadImageFile(missing));
    // The failed load must leave the last good picture on view.
    EXPECT_TRUE(samePixels(form->Image->picture(), solidImage(50, 30, Qt::blue)));
}

// The file vanishes after it was listed, so the failure shows up only when the entry is selected.
// The entry is then removed as if it had been closed, and the one before it is selected and shown.
TEST_F(ImageTabTest, AnEntryWhoseFileWentAwayIsClosedWhenSelected)
{
    QStringList paths;
    for (int i = 0; i < 3; ++i)
        paths << imageFile(QStringLiteral("f%1.png").arg(i), solidImage(40 + i, 30, Qt::red));
    dialogs.openAnswers = {lines(paths)};
    form->ToolButtonOpenClick();
    ASSERT_TRUE(QFile::remove(paths[1]));
    form->ListBoxImage->setCurrentRow(1);
    form->ListBoxImageClick();
    // Just one message, although the row change is followed by a call of the click handler: by
    // then row 0 is current, and its file can be read.
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Не удалось прочитать файл:\n") + paths[1]);
    EXPECT_EQ(*form->ImageFiles, QStringList({paths[0], paths[2]}));
    EXPECT_EQ(form->ListBoxImage->count(), 2);
    EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
    EXPECT_EQ(form->Image->size(), QSize(40, 30));
}

TEST_F(ImageTabTest, SaveAsWritesTheCurrentBitmapAndReportsAFailure)
{
    dialogs.openAnswers = {imageFile("a.png", solidImage(40, 30, Qt::red))};
    form->ToolButtonOpenClick();
    // With zoom 2 the view is 80x60, so a save taken from the view instead of from the bitmap
    // would have the wrong size.
    form->ToolButtonDioPlusClick();
    const QString saved = dir.path() + "/copy.bmp";
    const QString impossible = dir.path() + "/no/such/folder/copy.bmp";
    // Three answers in the order of the three saves: a valid path, a cancelled dialog and a path
    // in a folder that does not exist.
    dialogs.saveAnswers = {saved, QString(), impossible};

    form->ToolButtonSaveAs->click();
    ASSERT_EQ(dialogs.calls.back().kind, QStringLiteral("save"));
    EXPECT_EQ(dialogs.calls.back().title, QStringLiteral("Сохранить изображение как..."));
    EXPECT_TRUE(dialogs.calls.back().argument.isEmpty());
    QImage back;
    ASSERT_TRUE(LoadImage(saved, back));
    // The full-resolution bitmap, not the zoomed view.
    EXPECT_TRUE(samePixels(back, solidImage(40, 30, Qt::red)));
    // Saving writes a copy but does not add it to the list of open images.
    EXPECT_EQ(form->ImageFiles->size(), 1);

    // The bytes are kept so that the cancelled save can be shown not to have touched the file
    // written before it.
    const QByteArray before = fileBytes(saved);
    form->ToolButtonSaveAsClick(); // cancelled
    EXPECT_EQ(fileBytes(saved), before);
    EXPECT_TRUE(messages.shown.empty());

    form->ToolButtonSaveAsClick();
    ASSERT_EQ(messages.shown.size(), 1u);
    // The message has the full path on its second line and the system's reason on the third, here
    // the one for a missing folder.
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Не удалось сохранить файл:\n") + impossible + '\n' +
                                          QStringLiteral("Файл или папка не существует"));
}

struct ShortcutCase
{
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    float zoom;      // after the key, from zoom 1 with one image open
    bool asksToOpen; // the open dialog is asked
    bool asksToSave; // the save dialog is asked
    friend void PrintTo(const ShortcutCase &c, std::ostream *os) { *os << c.name; }
};

class ShortcutTest : public ImageTabTest, public testing::WithParamInterface<ShortcutCase>
{
};

// Sends each key twice: on the image tab, where it must act as its button does, and on the video
// tab, where it must do nothing.
TEST_P(ShortcutTest, PressesItsButtonOnlyWhileTheButtonIsEnabled)
{
    const ShortcutCase &c = GetParam();
    showForm();
    dialogs.openAnswers = {imageFile("a.png", solidImage(40, 30, Qt::red))};
    form->ToolButtonOpenClick();
    // Drops the call made by opening the test image, so that the counts below contain only what
    // the key has caused.
    dialogs.calls.clear();
    form->activateWindow();
    // Shortcuts work only in the active window, so a key sent earlier could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Other programs on the same display may take the focus meanwhile; the keys go to us.
    QApplication::setActiveWindow(form.get());

    QTest::keyClick(form.get(), c.key, c.modifiers);
    EXPECT_EQ(form->Zoom, c.zoom);
    int opens = 0, saves = 0;
    for (const DialogCall &call : dialogs.calls) {
        opens += call.kind == "open";
        saves += call.kind == "save";
    }
    EXPECT_EQ(opens, c.asksToOpen ? 1 : 0);
    EXPECT_EQ(saves, c.asksToSave ? 1 : 0);

    // On the video tab the image commands are disabled, and so are their keys.
    form->Zoom = 1.0f;
    // With the zoom reset to 1 and the calls cleared, any effect of the second key press is
    // visible, whichever command the case is about.
    dialogs.calls.clear();
    form->PageControl->setTabVisible(form->PageControl->indexOf(form->TabVideo), true);
    form->PageControl->setCurrentWidget(form->TabVideo);
    QApplication::setActiveWindow(form.get());
    QTest::keyClick(form.get(), c.key, c.modifiers);
    EXPECT_EQ(form->Zoom, 1.0f);
    // This holds for Ctrl+O as well: on the video tab even the open dialog must not appear.
    EXPECT_TRUE(dialogs.calls.empty());
}

// Ctrl with the equals key zooms in as well, because on many keyboards plus is the shifted form of
// that key and Ctrl+Plus would need Shift too.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutTest,
    testing::Values(ShortcutCase{"CtrlO", Qt::Key_O, Qt::ControlModifier, 1.0f, true, false},
                    ShortcutCase{"CtrlS", Qt::Key_S, Qt::ControlModifier, 1.0f, false, true},
                    ShortcutCase{"CtrlPlus", Qt::Key_Plus, Qt::ControlModifier, 2.0f, false, false},
                    ShortcutCase{"CtrlEqual", Qt::Key_Equal, Qt::ControlModifier, 2.0f, false, false},
                    ShortcutCase{"CtrlMinus", Qt::Key_Minus, Qt::ControlModifier, 0.5f, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Two presses take the zoom to 4, so Ctrl+0 has to go straight back to 1 and not just one step
// down.
TEST_F(ImageTabTest, CtrlZeroRestoresTheOriginalScale)
{
    showForm();
    dialogs.openAnswers = {imageFile("a.png", solidImage(40, 30, Qt::red))};
    form->ToolButtonOpenClick();
    form->ToolButtonDioPlusClick();
    form->ToolButtonDioPlusClick();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Other programs on the same display may take the focus meanwhile; the keys go to us.
    QApplication::setActiveWindow(form.get());
    QTest::keyClick(form.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(form->Zoom, 1.0f);
    EXPECT_EQ(form->Image->size(), QSize(40, 30));
}

TEST_F(ImageTabTest, FilesDroppedOnTheListAreOpenedLikeTheDialogsLines)
{
    showForm();
    const QString a = imageFile("a.png", solidImage(40, 30, Qt::red));
    const QString b = imageFile("b.png", solidImage(44, 30, Qt::blue));
    const QString text = form->ImageDir + "notes.txt";
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    QWidget *target = form->ListBoxImage->viewport();
    // Plays a drag from outside: the enter event first, then the drop, both sent to the viewport,
    // where an item view receives them. The mime data lives on the stack, which is enough because
    // sendEvent returns only after the event was handled. The result is true only if both events
    // were accepted.
    const auto drop = [&](const QStringList &paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
        return enter.isAccepted() && dropped.isAccepted();
    };

    // The unreadable file stands in the middle, so this also shows that a failure does not stop
    // the files after it. The last readable one becomes current.
    EXPECT_TRUE(drop({a, text, b}));
    EXPECT_EQ(*form->ImageFiles, QStringList({a, b}));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 1);
    EXPECT_EQ(form->Image->size(), QSize(44, 30));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Не удалось прочитать файл:\n") + text);
    EXPECT_TRUE(form->ToolButtonDelImage->isEnabled());

    // While the open button is disabled the list takes no files.
    form->StackIdle = false;
    // StackIdle is only a flag; this call carries it over to the state of the buttons.
    form->UpdateControls();
    // The list is enabled by hand, so that a refused drop is the list's own answer to the disabled
    // open button and not Qt holding back events from a disabled widget.
    form->ListBoxImage->setEnabled(true);
    EXPECT_FALSE(drop({a}));
    EXPECT_EQ(form->ImageFiles->size(), 2);
}
