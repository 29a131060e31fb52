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
    return QStringLiteral("Изображения (*.bmp *.jpg *.jpeg *.png *.tif *.tiff);;"
                          "Windows Bitmap (*.bmp);;JPEG (*.jpg *.jpeg);;PNG (*.png);;TIFF (*.tif *.tiff);;"
                          "Все файлы (*)");
}

} // namespace imgtools
