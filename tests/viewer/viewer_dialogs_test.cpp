// The viewer's own save dialog, driven as the user would: it opens where the image dialogs
// do, never in the process's current folder, and a typed name takes the chosen filter's
// extension.
#include "ViewerDialogs.h"
#include "imgdialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(ViewerSaveDialog, OpensInTheImageFolderAndTypedNamesTakeTheChosenFiltersExtension)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    for (const char *folder : {"Image", "elsewhere"})
        ASSERT_TRUE(QDir(root).mkpath(folder));
    const QString previousCurrent = QDir::currentPath();
    QDir::setCurrent(root + "/elsewhere");
    imgtools::SetImageFolder(root + "/Image/");

    QString openedIn;
    QTimer::singleShot(0, [&openedIn] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        openedIn = dialog->directory().absolutePath();
        for (const QString &filter : dialog->nameFilters()) {
            if (filter.startsWith("PLY"))
                dialog->selectNameFilter(filter);
        }
        dialog->selectFile("mesh");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = viewer::SaveFileDialog(QStringLiteral("Экспорт модели"), QString(),
                                                  QStringLiteral("STL (*.stl);;PLY (*.ply);;OBJ (*.obj)"));
    QDir::setCurrent(previousCurrent);
    imgtools::SetImageFolder(QString());

    EXPECT_EQ(openedIn.toStdString(), (root + "/Image").toStdString());
    EXPECT_EQ(chosen.toStdString(), (root + "/Image/mesh.ply").toStdString());
}

} // namespace
