// The file dialogs of the image-file layer, driven as the user would: where a save dialog
// starts, and the extension a typed name takes.
#include "imgdialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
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

} // namespace
