/*
 * Sends save requests to a replaceable provider, falling back to Qt's file dialog while none is
 * set.
 */
#include "ViewerDialogs.h"

#include "imgdialogs.h"

namespace viewer {
namespace {

class QtSaveFile : public SaveFileProvider
{
public:
    QString saveFile(const QString &title, const QString &defaultName, const QString &filters) override
    {
        return imgtools::RunSaveFileDialog(title, defaultName, filters);
    }
};

// Not owned: a replacement must stay alive until another one or nullptr is set here.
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
