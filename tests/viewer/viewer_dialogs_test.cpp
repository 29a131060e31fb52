// The viewer's own dialogs. The save dialog, driven as the user would: it opens where the image
// dialogs do, never in the process's current folder, and a typed name takes the chosen filter's
// extension. The vertex budget of the export: its counts written alike whatever the locale.
#include "ExportDlg.h"
#include "ViewerDialogs.h"
#include "imgdialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLocale>
#include <QSpinBox>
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

class ExportBudgetCounts : public testing::TestWithParam<QLocale::Language>
{
protected:
    void SetUp() override { QLocale::setDefault(QLocale(GetParam())); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

// Counts in the Russian interface are plain digits, as everywhere else in the program (image
// sizes, height codes, levels): no English or other group separator in the budget or the full
// resolution's count.
TEST_P(ExportBudgetCounts, ArePlainDigits)
{
    TExportDlg dialog(nullptr, 307200);
    EXPECT_EQ(dialog.EditVertices->text().toStdString(), "307200");
    EXPECT_EQ(dialog.CheckFull->text().toStdString(), "Полное разрешение (307200 вершин)");
    dialog.EditVertices->setValue(250000);
    EXPECT_EQ(dialog.EditVertices->text().toStdString(), "250000");
    EXPECT_EQ(dialog.Budget(), 250000);
}

// The noun agrees with the count, as Russian asks.
TEST(ExportBudgetCount, NounAgreesWithTheCount)
{
    const struct
    {
        qint64 pixels;
        const char *text;
    } cases[] = {
        {4, "Полное разрешение (4 вершины)"},           {11, "Полное разрешение (11 вершин)"},
        {12, "Полное разрешение (12 вершин)"},          {21, "Полное разрешение (21 вершина)"},
        {22, "Полное разрешение (22 вершины)"},         {25, "Полное разрешение (25 вершин)"},
        {111, "Полное разрешение (111 вершин)"},        {1001, "Полное разрешение (1001 вершина)"},
        {307203, "Полное разрешение (307203 вершины)"},
    };
    for (const auto &c : cases) {
        TExportDlg dialog(nullptr, c.pixels);
        EXPECT_EQ(dialog.CheckFull->text().toStdString(), c.text) << c.pixels;
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, ExportBudgetCounts,
                         testing::Values(QLocale::English, QLocale::Russian, QLocale::German),
                         [](const auto &info) { return QLocale::languageToCode(info.param).toStdString(); });

} // namespace
