// The file dialogs of the image-file layer, driven as the user would: where a save dialog
// starts, the name and filter it offers, and the extension a typed name takes.
#include "ShellFixture.h"
#include "imgdialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>

namespace {

struct DialogStep
{
    const char *name;
    bool pdf;             // the print-to-file dialog instead of the image one
    QString filterPrefix; // the filter the user picks (empty: the one offered)
    QString typed;        // relative to the test folder when it contains a '/'
    QString startFolder;  // where the dialog must open, relative to the test folder
    QString result;       // the name returned, relative to the test folder
};

// Answers the next file dialog: notes its folder, picks the filter, types the name, accepts.
void answerNextDialog(const DialogStep &step, const QString &root, QString &openedIn)
{
    QTimer::singleShot(0, [=, &openedIn] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << step.name;
        openedIn = dialog->directory().absolutePath();
        if (!step.filterPrefix.isEmpty()) {
            for (const QString &filter : dialog->nameFilters()) {
                if (filter.startsWith(step.filterPrefix))
                    dialog->selectNameFilter(filter);
            }
        }
        dialog->selectFile(step.typed.contains('/') ? root + '/' + step.typed : step.typed);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

TEST(SaveDialogTest, StartsInTheImageFolderThenTheLastOneAndTypedNamesTakeTheFiltersExtension)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    for (const char *folder : {"Image", "other", "elsewhere"})
        ASSERT_TRUE(QDir(root).mkpath(folder));
    // The process's current folder is never where a dialog opens.
    const QString previousCurrent = QDir::currentPath();
    QDir::setCurrent(root + "/elsewhere");
    imgtools::SetImageFolder(root + "/Image/");

    const DialogStep steps[] = {
        {"FirstInTheImageFolder", false, "PNG", "result", "Image", "Image/result.png"},
        {"ThenInTheLastFolder", false, "JPEG", "other/photo", "Image", "other/photo.jpg"},
        {"TypedExtensionKept", false, "Windows Bitmap", "x.tif", "other", "other/x.tif"},
        {"EveryFileGivesABitmap", false, "Все файлы", "plain", "other", "other/plain.bmp"},
        {"OfferedFilter", false, "", "offered", "other", "other/offered.bmp"},
        {"PdfAfterImages", true, "", "page", "other", "other/page.pdf"},
    };
    for (const DialogStep &step : steps) {
        QString openedIn;
        answerNextDialog(step, root, openedIn);
        const QString chosen = step.pdf ? imgtools::PrintToPdfDialog(QStringLiteral("Печать"), QString())
                                        : imgtools::SaveImageDialog(QStringLiteral("Сохранить"), QString());
        EXPECT_EQ(openedIn.toStdString(), (root + '/' + step.startFolder).toStdString()) << step.name;
        EXPECT_EQ(chosen.toStdString(), (root + '/' + step.result).toStdString()) << step.name;
    }
    QDir::setCurrent(previousCurrent);
    imgtools::SetImageFolder(QString());
}

// The dialog that the next modal call opens: what it offers, then Enter on the offered name.
struct Offer
{
    QString name;   // the file name in the name field
    QString filter; // the filter shown
};

void acceptOffer(Offer &seen)
{
    QTimer::singleShot(0, [&seen] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        seen = {edit->text(), dialog->selectedNameFilter()};
        QTest::keyClick(edit, Qt::Key_Return);
        if (dialog->isVisible())
            dialog->reject();
    });
}

struct SuggestedName
{
    friend void PrintTo(const SuggestedName &s, std::ostream *os) { *os << s.name; }
    const char *name;
    bool pdf;
    QString suggested;    // relative to the test folder
    QString filterPrefix; // the filter the dialog starts on
    QString chosen;       // the name Enter gives, relative to the test folder
};

class SuggestedNameTest : public testing::TestWithParam<SuggestedName>
{
};

// Enter on the suggested name keeps it, extension and case included, and the filter shown is
// the one of that extension; a name without extension takes the offered filter's.
TEST_P(SuggestedNameTest, IsKeptAndPicksItsFilter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    const QString suggested = root + '/' + GetParam().suggested;
    Offer seen;
    acceptOffer(seen);
    const QString chosen = GetParam().pdf ? imgtools::PrintToPdfDialog(QStringLiteral("Печать"), suggested)
                                          : imgtools::SaveImageDialog(QStringLiteral("Сохранить"), suggested);
    EXPECT_EQ(seen.name.toStdString(), QFileInfo(suggested).fileName().toStdString());
    EXPECT_TRUE(seen.filter.startsWith(GetParam().filterPrefix)) << seen.filter.toStdString();
    EXPECT_EQ(chosen.toStdString(), (root + '/' + GetParam().chosen).toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuggestedNameTest,
    testing::Values(SuggestedName{"Jpeg", false, "Scan.jpg", "JPEG", "Scan.jpg"},
                    SuggestedName{"JpegUpperCase", false, "Probe.JPG", "JPEG", "Probe.JPG"},
                    SuggestedName{"JpegLong", false, "Probe.jpeg", "JPEG", "Probe.jpeg"},
                    SuggestedName{"Png", false, "relief.png", "PNG", "relief.png"},
                    SuggestedName{"Tiff", false, "relief.tiff", "TIFF", "relief.tiff"},
                    SuggestedName{"Bitmap", false, "Capture.bmp", "Windows Bitmap", "Capture.bmp"},
                    SuggestedName{"OtherExtension", false, "notes.txt", "Все файлы", "notes.txt"},
                    SuggestedName{"NoExtension", false, "Capture", "Изображения", "Capture.bmp"},
                    SuggestedName{"Pdf", true, "page.pdf", "PDF", "page.pdf"}),
    [](const auto &info) { return std::string(info.param.name); });

// The scanner menu's "Сохранить как" and the capture wizard offer their files as they are named.
TEST(SaveDialogTest, HandlersOfferTheirFilesUnchanged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MessageRecorder messages;
    auto form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    const QString scanFile = form->ScanFile;
    ASSERT_TRUE(scanFile.endsWith(QStringLiteral("Image/Scan.jpg"))) << scanFile.toStdString();
    Offer seen;
    acceptOffer(seen);
    form->SaveScanAs->trigger();
    EXPECT_EQ(seen.name, QStringLiteral("Scan.jpg"));
    EXPECT_EQ(form->ScanFile, scanFile);

    // A template typed as Probe.jpg, then Enter on what the wizard offers next.
    const QString probe = QFileInfo(scanFile).absolutePath() + QStringLiteral("/Probe.jpg");
    QTimer::singleShot(0, [&probe] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(probe);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    form->FileButton1->click();
    ASSERT_EQ(form->CaptureFile, probe);
    acceptOffer(seen);
    form->FileButton1->click();
    EXPECT_EQ(seen.name, QStringLiteral("Probe.jpg"));
    EXPECT_EQ(form->CaptureFile, probe);
}

} // namespace
