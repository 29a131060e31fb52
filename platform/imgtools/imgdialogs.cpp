#include "imgdialogs.h"

#include <QApplication>
#include <QFileDialog>

namespace imgtools {
namespace {

// A name without an extension is saved in the lossless bitmap format.
QString runSaveDialog(const QString &title, const QString &defaultName, const QString &filters,
                      const QString &defaultSuffix)
{
    QFileDialog dialog(QApplication::activeWindow(), title, defaultName, filters);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

class QtDialogProvider final : public DialogProvider
{
public:
    QString saveImage(const QString &title, const QString &defaultName) override
    {
        return runSaveDialog(title, defaultName, imageNameFilters(), QStringLiteral("bmp"));
    }

    QString openImages(const QString &title, const QString &initialDir) override
    {
        QFileDialog dialog(QApplication::activeWindow(), title, initialDir, imageNameFilters());
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().join(QLatin1Char('\n'));
    }

    QString printToPdf(const QString &title, const QString &defaultName) override
    {
        return runSaveDialog(title, defaultName, QStringLiteral("PDF (*.pdf *.PDF)"), QStringLiteral("pdf"));
    }
};

QtDialogProvider &defaultProvider()
{
    static QtDialogProvider provider;
    return provider;
}

DialogProvider *currentProvider = nullptr;

} // namespace

void SetDialogProvider(DialogProvider *provider)
{
    currentProvider = provider;
}

DialogProvider &dialogProvider()
{
    if (currentProvider)
        return *currentProvider;
    return defaultProvider();
}

QString SaveImageDialog(const QString &title, const QString &defaultName)
{
    return dialogProvider().saveImage(title, defaultName);
}

QString OpenImagesDialog(const QString &title, const QString &initialDir)
{
    return dialogProvider().openImages(title, initialDir);
}

QString PrintToPdfDialog(const QString &title, const QString &defaultName)
{
    return dialogProvider().printToPdf(title, defaultName);
}

QString imageNameFilters()
{
    // Qt's own file dialog matches patterns case-sensitively: cameras write .JPG.
    const auto patterns = [](std::initializer_list<const char *> suffixes) {
        QStringList list;
        for (const char *suffix : suffixes)
            list << QStringLiteral("*.") + QLatin1String(suffix)
                 << QStringLiteral("*.") + QString::fromLatin1(suffix).toUpper();
        return list.join(QLatin1Char(' '));
    };
    return QStringLiteral(
               "Изображения (%1);;Windows Bitmap (%2);;JPEG (%3);;PNG (%4);;TIFF (%5);;Все файлы (*)")
        .arg(patterns({"bmp", "jpg", "jpeg", "png", "tif", "tiff"}), patterns({"bmp"}),
             patterns({"jpg", "jpeg"}), patterns({"png"}), patterns({"tif", "tiff"}));
}

} // namespace imgtools
