// The program's side: loading the aligner module and reaching its entry point.
#include "AlignerModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

void LoadedAligner::CloseModule::operator()(void *handle) const
{
    dlclose(handle);
}

// The aligner's deleter carries the table, because destroying it has to go through the module
// again.
LoadedAligner::LoadedAligner(std::unique_ptr<void, CloseModule> module, const AlignerModuleApi *api)
    : m_module(std::move(module)), m_api(api), m_aligner(api->create(), DestroyAligner{api})
{
}

// Only the file beside the program is tested for; the installed path is returned untested, and a
// missing one shows as a dlopen failure in Load.
QString LoadedAligner::ModuleFile(const QString &programDir)
{
    const QString name = QString::fromLatin1(kAlignerModuleFile);
    const QString beside = QDir(programDir).filePath(name);
    if (QFileInfo::exists(beside))
        return beside;
    return QDir::cleanPath(QDir(programDir).filePath(QStringLiteral(FOCALIS_PKGLIB_FROM_BINDIR "/") + name));
}

std::unique_ptr<LoadedAligner> LoadedAligner::Load(const QString &programDir, Failure *why)
{
    // A full path, so the loader searches no folder of its own.
    const QString file = ModuleFile(programDir);
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // module's symbols from libraries loaded afterwards.
    std::unique_ptr<void, CloseModule> module(
        dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL));
    if (!module) {
        Fail(why, Failure(Failure::Cause::Other, QString::fromLocal8Bit(dlerror()), file));
        return nullptr;
    }
    // On failure the handle's owner closes the module as the function returns.
    const auto entry = reinterpret_cast<AlignerModuleEntry>(dlsym(module.get(), "focalis_aligner_module"));
    if (!entry) {
        Fail(why, Failure(Failure::Cause::Other, QString::fromLocal8Bit(dlerror()), file));
        return nullptr;
    }
    return std::unique_ptr<LoadedAligner>(new LoadedAligner(std::move(module), entry()));
}
