// Reads the version block that the build places in an executable file (section
// ".focalis_version", written by versionblock.cpp.in) and offers its string values, as the about
// box shows them. Non-visual: a QObject owned by the window that creates it; UI thread only.
//
// Block layout (integers in the file's byte order, as the compiler wrote them):
//   offset 0   signature "FVB1"
//   offset 4   u32 size of the whole block in bytes
//   offset 8   u16 number of translation entries N, u16 zero
//   offset 12  N entries of u16 locale identifier, u16 code page
//   then       pairs of NUL-terminated UTF-8 strings: lookup path, value; an empty path ends them.
// A lookup path reads "\StringFileInfo\041904E3\ProductName".
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class TVersionInfo : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
    Q_PROPERTY(QString FileName READ FileName WRITE SetFileName)
public:
    explicit TVersionInfo(QObject *owner);

    bool Enabled() const { return m_enabled; }
    // Switching on reads the block of FileName (of the running executable when it is empty);
    // switching off forgets what was read.
    void SetEnabled(bool on);

    QString FileName() const { return m_fileName; }
    // Stored without leading and trailing blanks; reads the file at once while enabled.
    void SetFileName(const QString &name);

    // The value of key in the string table of the first translation entry; "" when the value is
    // missing, the file has no block or the reader is off.
    QString stringValue(const QString &key) const;

    // Product name, a blank when it is not empty, then the file version.
    QString GetVersionString() const;
    // The description, then each non-empty company name, copyright, trademarks and comments on
    // a line of its own.
    QString GetAboutBoxString() const;

private:
    void readBlock();

    bool m_enabled = false;
    QString m_fileName;
    QString m_tablePath; // "\StringFileInfo\041904E3\", empty when nothing was read
    QHash<QString, QString> m_values;
};
