/*
 * Turns a cause of failure into English or Russian words, and a system error number into a cause.
 * A failing function builds a Failure, directly or through FromErrno, and hands it to Fail. Layers
 * above may adapt it with about, withDetail and withRussian, which return changed copies.
 * english() and russian() choose the words only when asked, and fall back on the tables here when
 * the object carries no more specific text.
 */
#include "Failure.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

QString systemText(int code)
{
    // The text is copied into a QString at once, because a later strerror call may overwrite the
    // buffer it returned.
    return QString::fromLocal8Bit(std::strerror(code));
}

const char *englishOf(Failure::Cause cause)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a cause that has no words here.
    switch (cause) {
    case Failure::Cause::Other: // nothing failed, or only the detail tells
        return "";
    case Failure::Cause::System:
        return "failed";
    case Failure::Cause::NoSpace:
        return "no space left on the disk";
    case Failure::Cause::AccessDenied:
        return "access denied";
    case Failure::Cause::ReadOnly:
        return "read-only file system";
    case Failure::Cause::IsFolder:
        return "is a folder";
    case Failure::Cause::NotFound:
        return "no such file or folder";
    case Failure::Cause::NoFolder:
        return "the folder does not exist";
    case Failure::Cause::FileInPath:
        return "a part of the path is a file, not a folder";
    case Failure::Cause::TooLarge:
        return "file too large";
    case Failure::Cause::DeviceBusy:
        return "device busy";
    case Failure::Cause::DeviceGone:
        return "device gone";
    case Failure::Cause::NoDevice:
        return "no such device";
    case Failure::Cause::DeviceFault:
        return "device input/output error";
    case Failure::Cause::PaperJam:
        return "paper jammed";
    case Failure::Cause::CoverOpen:
        return "cover open";
    case Failure::Cause::Refused:
        return "the device refused the setting";
    case Failure::Cause::NotRegularFile:
        return "not a regular file";
    case Failure::Cause::Empty:
        return "the file is empty";
    case Failure::Cause::Damaged:
        return "the file is damaged";
    case Failure::Cause::UnknownFormat:
        return "unknown image format";
    case Failure::Cause::PictureTooLarge:
        return "the picture is too large";
    case Failure::Cause::OutOfMemory:
        return "not enough memory";
    case Failure::Cause::NoPicture:
        return "there is no picture to save";
    case Failure::Cause::NotWritten:
        return "the file on disk differs from what was written";
    case Failure::Cause::NoTexture:
        return "too little texture";
    case Failure::Cause::NoMatch:
        return "it does not match the frame before";
    }
    return "failed";
}

// The Russian words of a cause; empty for those that only their detail tells.
QString russianOf(Failure::Cause cause)
{
    switch (cause) {
    case Failure::Cause::Other:
    case Failure::Cause::System:
        // The empty text is a signal: russian() then looks for the system's message or the English
        // words instead.
        return {};
    case Failure::Cause::NoSpace:
        return QStringLiteral("На диске нет места");
    case Failure::Cause::AccessDenied:
        return QStringLiteral("Нет прав доступа");
    case Failure::Cause::ReadOnly:
        return QStringLiteral("Диск доступен только для чтения");
    case Failure::Cause::IsFolder:
        return QStringLiteral("Это папка, а не файл");
    case Failure::Cause::NotFound:
        return QStringLiteral("Файл или папка не существует");
    case Failure::Cause::NoFolder:
        return QStringLiteral("Папка не существует");
    case Failure::Cause::FileInPath:
        return QStringLiteral("Часть пути — файл, а не папка");
    case Failure::Cause::TooLarge:
        return QStringLiteral("Файл слишком велик");
    case Failure::Cause::DeviceBusy:
        return QStringLiteral("Устройство занято");
    case Failure::Cause::DeviceGone:
        return QStringLiteral("Устройство отключено");
    case Failure::Cause::NoDevice:
        return QStringLiteral("Устройство не найдено");
    case Failure::Cause::DeviceFault:
        return QStringLiteral("Ошибка связи с устройством");
    case Failure::Cause::PaperJam:
        return QStringLiteral("Замятие бумаги");
    case Failure::Cause::CoverOpen:
        return QStringLiteral("Открыта крышка устройства");
    case Failure::Cause::Refused:
        return QStringLiteral("Устройство не приняло параметры");
    case Failure::Cause::NotRegularFile:
        return QStringLiteral("Это не обычный файл");
    case Failure::Cause::Empty:
        return QStringLiteral("Файл пуст");
    case Failure::Cause::Damaged:
        return QStringLiteral("Файл повреждён или неполон");
    case Failure::Cause::UnknownFormat:
        return QStringLiteral("Неизвестный формат изображения");
    case Failure::Cause::PictureTooLarge:
        return QStringLiteral("Изображение слишком велико");
    case Failure::Cause::OutOfMemory:
        return QStringLiteral("Недостаточно памяти");
    case Failure::Cause::NoPicture:
        return QStringLiteral("Нет изображения для сохранения");
    case Failure::Cause::NotWritten:
        return QStringLiteral("Файл на диске не совпал с записанным");
    case Failure::Cause::NoTexture:
        return QStringLiteral("Слишком мало деталей для совмещения");
    case Failure::Cause::NoMatch:
        return QStringLiteral("Кадр не совпадает с предыдущим");
    }
    return {};
}

} // namespace

// The error number stays 0, which russian() reads as no system error.
Failure::Failure(Cause cause, QString detail, QString subject)
    : m_cause(cause), m_subject(std::move(subject)), m_detail(std::move(detail))
{
}

Failure Failure::FromErrno(int code, QString detail, QString subject)
{
    // FromErrno(ENOSPC) without a detail stores the system's message, so english() gives that
    // message and not the table's "no space left on the disk".
    Failure failure(CauseOfErrno(code), detail.isEmpty() ? systemText(code) : std::move(detail),
                    std::move(subject));
    // Kept for every cause, but russian() needs it only where the table has no words: EIO becomes
    // Cause::System, and the system's text for EIO is then shown even if a detail was given.
    failure.m_errno = code;
    return failure;
}

// An error number cannot tell everything: ENOENT gives NotFound whether the file or its folder is
// missing, so a caller that wants NoFolder has to find that out itself.
Failure::Cause Failure::CauseOfErrno(int code)
{
    switch (code) {
    case ENOSPC:
    case EDQUOT:
        return Cause::NoSpace;
    case EACCES:
    case EPERM:
        return Cause::AccessDenied;
    case EROFS:
        return Cause::ReadOnly;
    case EISDIR:
        return Cause::IsFolder;
    case ENOENT:
        return Cause::NotFound;
    case ENOTDIR:
        return Cause::FileInPath;
    case EFBIG:
        return Cause::TooLarge;
    case EBUSY:
        return Cause::DeviceBusy;
    case ENODEV:
    case ENXIO:
        return Cause::DeviceGone;
    case ENOMEM:
        return Cause::OutOfMemory;
    // Unlisted numbers, 0 included, count as system errors.
    default:
        return Cause::System;
    }
}

QString Failure::english() const
{
    // The subject is not part of this text.
    return m_detail.isEmpty() ? QString::fromLatin1(englishOf(m_cause)) : m_detail;
}

QString Failure::russian() const
{
    if (!m_russian.isEmpty())
        return m_russian;
    QString text = russianOf(m_cause);
    // For Other and System the system's message comes before the detail; with no error number, the
    // detail is shown untranslated.
    if (text.isEmpty())
        text = m_errno != 0 ? systemText(m_errno) : english();
    if (!m_subject.isEmpty())
        text += QStringLiteral(": ") + m_subject;
    return text;
}

Failure Failure::about(const QString &subject) const
{
    // A text set by withRussian stays in the copy and still wins in russian(), so the new subject
    // then shows only through subject().
    Failure failure = *this;
    failure.m_subject = subject;
    return failure;
}

Failure Failure::withDetail(const QString &detail) const
{
    // An empty detail brings back the cause's own English words. russian() changes only where it
    // falls back on english().
    Failure failure = *this;
    failure.m_detail = detail;
    return failure;
}

Failure Failure::withRussian(const QString &text) const
{
    // english() is unaffected; an empty text returns russian() to the cause's words.
    Failure failure = *this;
    failure.m_russian = text;
    return failure;
}

bool Fail(Failure *out, Failure failure)
{
    // The failure is taken by value, so a temporary can be moved into the caller's object; with a
    // null pointer it is dropped.
    if (out)
        *out = std::move(failure);
    return false;
}
