/*
 * Finds one named section in an ELF file, splits its content into translations and path/value
 * strings, and answers lookups from the parsed copy in memory. Enabling the component, or naming a
 * file while it is enabled, runs the whole chain: the identification bytes choose byte order and
 * record width, the section table is searched, then the block is parsed. Each stage returns an
 * empty optional on bad input, so a missing file, a foreign format and a damaged block all end as
 * empty strings. The lookups never touch the file; they use the table path and values stored by
 * the last read.
 */
#include "versioninfocomponent.h"

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>

#include <elf.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr char kSectionName[] = ".focalis_version";
constexpr char kSignature[4] = {'F', 'V', 'B', '1'};
constexpr quint64 kHeaderSize = 12;
// The block is a few hundred bytes; anything far larger is not ours and is not allocated.
constexpr quint64 kMaxBlockSize = 1 << 20;
// Bounds both the section header table and the section names, so sizes claimed by a damaged file
// cannot cause a huge allocation.
constexpr quint64 kMaxTableSize = 16 << 20;

// Reads byte ranges of one file, refusing any range that does not lie wholly inside it.
class FileRanges
{
public:
    explicit FileRanges(const QString &path) : m_file(path)
    {
        if (m_file.open(QIODevice::ReadOnly))
            m_size = quint64(m_file.size());
    }

    bool isOpen() const { return m_file.isOpen(); }

    std::optional<QByteArray> read(quint64 offset, quint64 length)
    {
        // Comparing length with the remaining bytes avoids the sum offset + length, which could
        // wrap. With 100 bytes in the file, offset 90 and length 20, 20 > 10 refuses the range.
        // The first test must come first, or the subtraction itself would wrap.
        if (offset > m_size || length > m_size - offset || !m_file.seek(qint64(offset)))
            return std::nullopt;
        QByteArray bytes = m_file.read(qint64(length));
        // A short read counts as failure, so callers may rely on getting exactly the length they
        // asked for.
        if (quint64(bytes.size()) != length)
            return std::nullopt;
        return bytes;
    }

private:
    QFile m_file;
    quint64 m_size = 0;
};

// Integers of the file in its own byte order.
class ByteOrder
{
public:
    explicit ByteOrder(bool swap) : m_swap(swap) {}
    template <typename T> T operator()(T value) const { return m_swap ? qbswap(value) : value; }

    // Does no bounds check: the caller must have made sure that offset + sizeof(T) lies within
    // bytes. Copying with memcpy allows offsets that are not aligned for T.
    template <typename T> T at(const QByteArray &bytes, quint64 offset) const
    {
        T value;
        std::memcpy(&value, bytes.constData() + offset, sizeof value);
        return (*this)(value);
    }

private:
    bool m_swap;
};

// The record's fields stay in the file's byte order, so each one must pass through ByteOrder
// before use. The range is the caller's to check, as with ByteOrder::at.
template <typename T> T recordAt(const QByteArray &bytes, quint64 offset)
{
    T record;
    std::memcpy(&record, bytes.constData() + offset, sizeof record);
    return record;
}

// The contents of the section named kSectionName, found through the section header table.
template <typename Ehdr, typename Shdr>
std::optional<QByteArray> findSection(FileRanges &file, const ByteOrder &order)
{
    const auto headerBytes = file.read(0, sizeof(Ehdr));
    if (!headerBytes)
        return std::nullopt;
    const auto header = recordAt<Ehdr>(*headerBytes, 0);
    const quint64 tableOffset = order(header.e_shoff);
    const quint64 entrySize = order(header.e_shentsize);
    quint64 count = order(header.e_shnum);
    quint64 namesIndex = order(header.e_shstrndx);
    // An offset of 0 means the file has no section header table. Entries larger than Shdr are
    // accepted, because the table is stepped by entrySize while only the known leading part is
    // copied.
    if (tableOffset == 0 || entrySize < sizeof(Shdr))
        return std::nullopt;

    // Files with very many sections keep the real count and names index in section 0.
    if (count == 0 || namesIndex == SHN_XINDEX) {
        const auto firstBytes = file.read(tableOffset, sizeof(Shdr));
        if (!firstBytes)
            return std::nullopt;
        const auto first = recordAt<Shdr>(*firstBytes, 0);
        if (count == 0)
            count = order(first.sh_size);
        if (namesIndex == SHN_XINDEX)
            namesIndex = order(first.sh_link);
    }
    // Dividing instead of multiplying keeps count * entrySize below from overflowing: 64-byte
    // entries allow at most 262144 sections. entrySize cannot be 0 here, having passed the check
    // against sizeof(Shdr).
    if (count == 0 || count > kMaxTableSize / entrySize || namesIndex >= count)
        return std::nullopt;
    const auto table = file.read(tableOffset, count * entrySize);
    if (!table)
        return std::nullopt;

    // A SHT_NOBITS section occupies no bytes in the file, so its offset and size describe nothing
    // readable. The limit is tested before the read allocates.
    auto contents = [&](const Shdr &section, quint64 limit) -> std::optional<QByteArray> {
        const quint64 size = order(section.sh_size);
        if (order(section.sh_type) == SHT_NOBITS || size > limit)
            return std::nullopt;
        return file.read(order(section.sh_offset), size);
    };
    const auto names = contents(recordAt<Shdr>(*table, namesIndex * entrySize), kMaxTableSize);
    if (!names)
        return std::nullopt;

    for (quint64 i = 0; i < count; ++i) {
        const auto section = recordAt<Shdr>(*table, i * entrySize);
        const quint64 nameOffset = order(section.sh_name);
        if (nameOffset >= quint64(names->size()))
            continue;
        const char *name = names->constData() + nameOffset;
        const quint64 room = quint64(names->size()) - nameOffset;
        // A name counts only if its terminator lies inside the names table; one cut off by the
        // table's end is skipped.
        if (std::memchr(name, '\0', room) == nullptr || std::strcmp(name, kSectionName) != 0)
            continue;
        // The first section with the name decides: if its content is refused, no later one is
        // tried.
        return contents(section, kMaxBlockSize);
    }
    return std::nullopt;
}

struct VersionBlock
{
    std::vector<std::pair<quint16, quint16>> translations;
    QHash<QString, QString> values;
};

// Splits the block; a block that breaks its own layout counts as no block at all.
std::optional<VersionBlock> parseBlock(const QByteArray &bytes, const ByteOrder &order)
{
    if (quint64(bytes.size()) < kHeaderSize || std::memcmp(bytes.constData(), kSignature, 4) != 0)
        return std::nullopt;
    const quint64 size = order.at<quint32>(bytes, 4);
    const quint64 entries = order.at<quint16>(bytes, 8);
    // The section may be longer than the block, and bytes past size are ignored. The lower bound
    // makes the translation loop safe to run: two entries need at least 12 + 2 * 4 = 20 bytes.
    if (size > quint64(bytes.size()) || size < kHeaderSize + entries * 4)
        return std::nullopt;

    VersionBlock block;
    for (quint64 i = 0; i < entries; ++i) {
        const quint64 at = kHeaderSize + i * 4;
        block.translations.emplace_back(order.at<quint16>(bytes, at), order.at<quint16>(bytes, at + 2));
    }
    quint64 pos = kHeaderSize + entries * 4;
    // Must be called only while pos < size. The search stops at the block's declared size, and pos
    // moves past the terminator, so it never exceeds size.
    auto nextString = [&]() -> std::optional<QByteArray> {
        const char *start = bytes.constData() + pos;
        const auto *end = static_cast<const char *>(std::memchr(start, '\0', size - pos));
        if (end == nullptr)
            return std::nullopt;
        pos += quint64(end - start) + 1;
        return QByteArray(start, end - start);
    };
    // With one translation pos starts at 16; path "ab" moves it to 19, value "c" to 21, and a zero
    // byte at 21 is the empty path that ends a 22-byte block.
    while (pos < size) {
        const auto path = nextString();
        if (!path)
            return std::nullopt;
        if (path->isEmpty())
            return block;
        const auto value = pos < size ? nextString() : std::nullopt;
        if (!value)
            return std::nullopt;
        // A repeated path replaces the earlier value. An empty value is kept, since only an empty
        // path ends the list.
        block.values.insert(QString::fromUtf8(*path), QString::fromUtf8(*value));
    }
    return std::nullopt; // the list was not closed by an empty path
}

std::optional<VersionBlock> readVersionBlock(const QString &path)
{
    FileRanges file(path);
    if (!file.isOpen())
        return std::nullopt;
    // These bytes are read first because they are single bytes, readable before the byte order and
    // record width are known.
    const auto ident = file.read(0, EI_NIDENT);
    if (!ident || std::memcmp(ident->constData(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    const char fileOrder = ident->at(EI_DATA);
    if (fileOrder != ELFDATA2LSB && fileOrder != ELFDATA2MSB)
        return std::nullopt;
    const bool hostLittle = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    // Swaps only when file and host differ: a big-endian file on a little-endian host gives false
    // != true, hence true.
    const ByteOrder order((fileOrder == ELFDATA2LSB) != hostLittle);

    std::optional<QByteArray> section;
    switch (ident->at(EI_CLASS)) {
    case ELFCLASS64:
        section = findSection<Elf64_Ehdr, Elf64_Shdr>(file, order);
        break;
    case ELFCLASS32:
        section = findSection<Elf32_Ehdr, Elf32_Shdr>(file, order);
        break;
    default:
        break;
    }
    if (!section)
        return std::nullopt;
    return parseBlock(*section, order);
}

} // namespace

TVersionInfo::TVersionInfo(QObject *owner) : QObject(owner) {}

void TVersionInfo::SetEnabled(bool on)
{
    // Switching on twice does not read the file again, whereas SetFileName rereads even for an
    // unchanged name.
    if (on == m_enabled)
        return;
    m_enabled = on;
    if (on) {
        readBlock();
    } else {
        m_tablePath.clear();
        m_values.clear();
    }
}

void TVersionInfo::SetFileName(const QString &name)
{
    m_fileName = name.trimmed();
    if (m_enabled)
        readBlock();
}

void TVersionInfo::readBlock()
{
    // Clearing first means a failed read leaves nothing behind from the previously named file.
    m_tablePath.clear();
    m_values.clear();
    QString path = m_fileName;
    if (path.isEmpty())
        path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                            : QStringLiteral("/proc/self/exe");
    auto block = readVersionBlock(path);
    if (!block || block->translations.empty())
        return;
    const auto [language, codePage] = block->translations.front();
    // Four padded hex digits each, so 0x0419 and 0x04E3 give "041904E3". Upper case matters
    // because the hash lookup is case-sensitive. Strings stored under other translations stay in
    // m_values, but stringValue does not reach them.
    const QString translation = QStringLiteral("%1%2")
                                    .arg(language, 4, 16, QLatin1Char('0'))
                                    .arg(codePage, 4, 16, QLatin1Char('0'))
                                    .toUpper();
    m_tablePath = QStringLiteral("\\StringFileInfo\\") + translation + QLatin1Char('\\');
    m_values = std::move(block->values);
}

QString TVersionInfo::stringValue(const QString &key) const
{
    if (!m_enabled || m_tablePath.isEmpty())
        return QString();
    return m_values.value(m_tablePath + key);
}

QString TVersionInfo::GetVersionString() const
{
    QString text = stringValue(QStringLiteral("ProductName"));
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    return text + stringValue(QStringLiteral("FileVersion"));
}

QString TVersionInfo::GetAboutBoxString() const
{
    QString text = stringValue(QStringLiteral("FileDescription"));
    for (const char *key : {"CompanyName", "LegalCopyright", "LegalTrademarks", "Comments"}) {
        const QString value = stringValue(QLatin1String(key));
        if (!value.isEmpty())
            text += QLatin1Char('\n') + value;
    }
    return text;
}
