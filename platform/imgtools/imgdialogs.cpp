#include "imgdialogs.h"

#include <QApplication>
#include <QFileDialog>

namespace imgtools {
namespace {

class QtDialogProvider final : public DialogProvider
{
public:
    QString saveImage(const QString &title, const QString &defaultName) override
    {
        QString selected;
        const QString name = QFileDialog::getSaveFileName(QApplication::activeWindow(), title, defaultName,
                                                          imageNameFilters(), &selected);
        return name.isEmpty() ? QString() : name;
    }

    QString openImages(const QString &title, const QString &initialDir) override
    {
        const QStringList names = QFileDialog::getOpenFileNames(QApplication::activeWindow(), title,
                                                                initialDir, imageNameFilters());
        return names.isEmpty() ? QString() : names.join(QLatin1Char('\n'));
    }

    QString printToPdf(const QString &title, const QString &defaultName) override
    {
        const QString name = QFileDialog::getSaveFileName(QApplication::activeWindow(), title, defaultName,
                                                          QStringLiteral("PDF (*.pdf)"));
        return name.isEmpty() ? QString() : name;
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
    return currentProvider ? *currentProvider : defaultProvider();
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
