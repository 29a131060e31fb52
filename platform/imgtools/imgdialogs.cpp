#include "imgdialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

namespace imgtools {
namespace {

QString imageFolder;
QString lastSaveFolder;
QString lastOpenFolder;

// Notes the folder of a chosen file (the first of several) for the next dialog of its kind.
void noteFolder(QString &folder, const QString &chosen)
{
    if (!chosen.isEmpty())
        folder = QFileInfo(chosen.section(QLatin1Char('\n'), 0, 0)).absolutePath();
}

// The extension of a filter's first pattern ("PNG (*.png *.PNG)" gives "png"); `fallback`
// for a filter of every file.
QString filterSuffix(const QString &filter, const QString &fallback)
{
    static const QRegularExpression firstPattern(QStringLiteral("\\*\\.([A-Za-z0-9]+)"));
    const QRegularExpressionMatch match = firstPattern.match(filter);
    return match.hasMatch() ? match.captured(1).toLower() : fallback;
}

// The patterns of a filter: "JPEG (*.jpg *.JPG)" gives *.jpg and *.JPG.
QStringList filterPatterns(const QString &filter)
{
    static const QRegularExpression patternList(QStringLiteral("\\(([^()]*)\\)\\s*$"));
    const QRegularExpressionMatch match = patternList.match(filter);
    return (match.hasMatch() ? match.captured(1) : filter).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The filter of names with extension `suffix`: the narrowest one that lists it, else the one of
// every file; empty when there is neither.
QString filterOfSuffix(const QStringList &filters, const QString &suffix)
{
    const QString pattern = QStringLiteral("*.") + suffix;
    QString narrowest;
    qsizetype narrowestCount = 0;
    QString everyFile;
    for (const QString &filter : filters) {
        const QStringList patterns = filterPatterns(filter);
        if (everyFile.isEmpty() && patterns.contains(QStringLiteral("*")))
            everyFile = filter;
        if (patterns.contains(pattern, Qt::CaseInsensitive) &&
            (narrowest.isEmpty() || patterns.size() < narrowestCount)) {
            narrowest = filter;
            narrowestCount = patterns.size();
        }
    }
    return narrowest.isEmpty() ? everyFile : narrowest;
}

// The dialog starts on the filter of the suggested name's extension, with the name as given. A
// name typed without extension takes the one of the filter chosen when the dialog is accepted,
// and is checked for overwriting under that full name.
class SaveDialog final : public QFileDialog
{
public:
    SaveDialog(const QString &title, const QString &start, const QString &filters, QString fallbackSuffix)
        : QFileDialog(QApplication::activeWindow(), title, start, filters),
          m_fallback(std::move(fallbackSuffix))
    {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::HideNameFilterDetails);
        setDefaultSuffix(m_fallback);
        const QString suffix = QFileInfo(start).suffix();
        if (const QString filter = filterOfSuffix(nameFilters(), suffix);
            !suffix.isEmpty() && !filter.isEmpty()) {
            selectNameFilter(filter);
            // A save dialog puts the filter's own extension on the name: give it back.
            selectFile(start);
        }
    }

    void accept() override
    {
        setDefaultSuffix(filterSuffix(selectedFilterWithPatterns(), m_fallback));
        QFileDialog::accept();
    }

private:
    // With the details hidden the dialog names the chosen filter without its patterns.
    QString selectedFilterWithPatterns() const
    {
        const QString chosen = selectedNameFilter();
        for (const QString &filter : nameFilters()) {
            if (filter == chosen || filter.startsWith(chosen + QStringLiteral(" (")))
                return filter;
        }
        return chosen;
    }

    QString m_fallback;
};

QString startName(const QString &defaultName)
{
    if (QFileInfo(defaultName).isAbsolute())
        return defaultName;
    QString folder = !lastSaveFolder.isEmpty() ? lastSaveFolder : imageFolder;
    if (folder.isEmpty())
        folder = QDir::homePath();
    return QDir(folder).filePath(defaultName);
}

QString runSaveDialog(const QString &title, const QString &defaultName, const QString &filters,
                      const QString &fallbackSuffix)
{
    SaveDialog dialog(title, startName(defaultName), filters, fallbackSuffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QString chosen = dialog.selectedFiles().constFirst();
    lastSaveFolder = QFileInfo(chosen).absolutePath();
    return chosen;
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
        // Where the user last opened files from, while that folder is still there.
        const QString start =
            !lastOpenFolder.isEmpty() && QFileInfo(lastOpenFolder).isDir() ? lastOpenFolder : initialDir;
        QFileDialog dialog(QApplication::activeWindow(), title, start, imageNameFilters());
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

void SetImageFolder(const QString &folder)
{
    imageFolder = folder;
}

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

DialogFolders LastDialogFolders()
{
    return {lastOpenFolder, lastSaveFolder};
}

void SetLastDialogFolders(const DialogFolders &folders)
{
    lastOpenFolder = folders.open;
    lastSaveFolder = folders.save;
}

QString SaveImageDialog(const QString &title, const QString &defaultName)
{
    QString chosen = dialogProvider().saveImage(title, defaultName);
    noteFolder(lastSaveFolder, chosen);
    return chosen;
}

QString OpenImagesDialog(const QString &title, const QString &initialDir)
{
    QString chosen = dialogProvider().openImages(title, initialDir);
    noteFolder(lastOpenFolder, chosen);
    return chosen;
}

QString PrintToPdfDialog(const QString &title, const QString &defaultName)
{
    QString chosen = dialogProvider().printToPdf(title, defaultName);
    noteFolder(lastSaveFolder, chosen);
    return chosen;
}

QString RunSaveFileDialog(const QString &title, const QString &defaultName, const QString &filters)
{
    return runSaveDialog(title, defaultName, filters, filterSuffix(filters, QString()));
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
