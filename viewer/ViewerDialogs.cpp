#include "ViewerDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace viewer {
namespace {

class QtSaveFile : public SaveFileProvider
{
public:
    QString saveFile(const QString &title, const QString &defaultName, const QString &filters) override
    {
        QString chosenFilter;
        QString name = QFileDialog::getSaveFileName(QApplication::activeWindow(), title, defaultName, filters,
                                                    &chosenFilter);
        if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty()) {
            // The extension of the filter chosen, "*.stl" of "STL (*.stl)".
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\*\\.(\\w+)"))
                                                  .match(chosenFilter.isEmpty() ? filters : chosenFilter);
            if (m.hasMatch())
                name += QLatin1Char('.') + m.captured(1);
        }
        return name.isEmpty() ? QString() : name;
    }
};

SaveFileProvider *provider = nullptr;

} // namespace

void SetSaveFileProvider(SaveFileProvider *replacement)
{
    provider = replacement;
}

QString SaveFileDialog(const QString &title, const QString &defaultName, const QString &filters)
{
    static QtSaveFile qtDialog;
    return (provider ? provider : &qtDialog)->saveFile(title, defaultName, filters);
}

} // namespace viewer
