// TVersionInfo against real executables (with the program's block, with another block, without one)
// and against small ELF files built here, well-formed in both classes and byte orders or broken.
#include "about_expected.h"
#include "versioninfocomponent.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <elf.h>

#include <functional>
#include <string>

namespace {

const QString kDescription = QStringLiteral("Обработка трёхмерных объектов");

// Builds a fresh component for each read, so no value from an earlier file can carry over when a
// test rewrites the same path. The result is empty when the key can't be read.
QString readValue(const QString &file, const char *key)
{
    TVersionInfo info(nullptr);
    info.SetEnabled(true);
    info.SetFileName(file);
    return info.stringValue(QLatin1String(key));
}

// --- building ELF files -------------------------------------------------------------------

class Writer
{
public:
    // The byte order is fixed for the writer's lifetime. A test must use the same order for the
    // block and for the ELF file around it.
    explicit Writer(bool bigEndian) : m_big(bigEndian) {}

    // The width written is that of T, so callers passing a plain literal name the type:
    // put<quint16> writes two bytes, while a deduced int would write four. Writing past the end
    // grows the array with zeros; writing inside it overwrites in place and leaves the length
    // alone, which is what the patching of sizes and the breakages rely on.
    template <typename T> void put(QByteArray &bytes, qsizetype offset, T value) const
    {
        if (bytes.size() < offset + qsizetype(sizeof value))
            bytes.resize(offset + qsizetype(sizeof value), '\0');
        if (m_big)
            qToBigEndian(value, bytes.data() + offset);
        else
            qToLittleEndian(value, bytes.data() + offset);
    }
    template <typename T> void append(QByteArray &bytes, T value) const { put(bytes, bytes.size(), value); }

private:
    bool m_big;
};

struct BlockText
{
    // Language and code page pairs, in file order. The order matters, because the first pair
    // decides which strings are looked up.
    std::vector<std::pair<quint16, quint16>> translations;
    // Full path and value of each string. The path contains the translation as eight hex digits,
    // so it has to agree with an entry above for the string to be found.
    std::vector<std::pair<QByteArray, QByteArray>> strings;
};

// The block as versionblock.cpp.in lays it out.
QByteArray makeBlock(const Writer &w, const BlockText &text)
{
    // The fixed header takes 12 bytes: signature at 0, block size at 4, translation count at 8,
    // two zero bytes at 10. The broken-file cases address these offsets directly.
    QByteArray block("FVB1");
    w.append<quint32>(block, 0); // size, patched below
    w.append<quint16>(block, quint16(text.translations.size()));
    w.append<quint16>(block, 0);
    for (const auto &[language, codePage] : text.translations) {
        w.append(block, language);
        w.append(block, codePage);
    }
    // Path and value each end with a NUL, so a reader finds the next string only by walking over
    // the previous ones.
    for (const auto &[path, value] : text.strings)
        block += path + '\0' + value + '\0';
    // An empty path closes the list. The size patched in next counts this byte too.
    block += '\0';
    w.put<quint32>(block, 4, quint32(block.size()));
    return block;
}

// Gives a block of 109 bytes: 12 of header, 4 for the one translation, 47 for the product name
// pair (36 + 1 + 9 + 1), 45 for the file version pair (36 + 1 + 7 + 1) and the closing NUL.
BlockText russianBlock()
{
    return {{{0x0419, 0x04E3}},
            {{"\\StringFileInfo\\041904E3\\ProductName", "Synthetic"},
             {"\\StringFileInfo\\041904E3\\FileVersion", "2.3.4.5"}}};
}

// Where the pieces of a built file lie, for the tests that break them.
struct ElfLayout
{
    // Selects between the 64-bit and 32-bit positions of the section header fields below.
    bool is64 = true;
    // Offsets count from the start of the file; entrySize is 64 bytes for a 64-bit section header
    // and 40 for a 32-bit one.
    qsizetype namesOffset = 0, blockOffset = 0, tableOffset = 0, entrySize = 0;
    // Positions of e_shoff, e_shentsize, e_shnum and e_shstrndx in the ELF header.
    qsizetype shoffField = 0, shentsizeField = 0, shnumField = 0, shstrndxField = 0;

    // Index 0 is the null section, 1 the section names, 2 the block. In the 64-bit file around
    // russianBlock() the table starts at 208, so section(2) is 208 + 2 * 64 = 336.
    qsizetype section(int index) const { return tableOffset + index * entrySize; }
    // Field offsets inside a section header.
    qsizetype nameField(int index) const { return section(index); }
    qsizetype typeField(int index) const { return section(index) + 4; }
    // Name and type take 4 bytes each; flags and address follow with 8 bytes each in the 64-bit
    // class (4 + 4 + 8 + 8 = 24) and 4 each in the 32-bit class (16). The size comes right after
    // the offset.
    qsizetype offsetField(int index) const { return section(index) + (is64 ? 24 : 16); }
    qsizetype sizeField(int index) const { return section(index) + (is64 ? 32 : 20); }
};

struct ElfFile
{
    // The layout describes these bytes only while nothing is inserted or removed; the breakages
    // overwrite fields in place.
    QByteArray bytes;
    ElfLayout layout;
};

// Header, section names, the block, then the section headers: null, ".shstrtab", the block.
ElfFile makeElf(bool is64, bool bigEndian, const QByteArray &block)
{
    const Writer w(bigEndian);
    ElfLayout l;
    l.is64 = is64;
    const qsizetype headerSize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    l.entrySize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Fields not set below, such as the file type and machine, stay zero.
    QByteArray bytes(headerSize, '\0');
    std::memcpy(bytes.data(), ELFMAG, SELFMAG);
    bytes[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
    bytes[EI_DATA] = bigEndian ? ELFDATA2MSB : ELFDATA2LSB;
    bytes[EI_VERSION] = EV_CURRENT;

    // The length is passed explicitly because the text starts with a NUL, where a plain C string
    // would end. ".shstrtab" starts at 1 and ".focalis_version" at 11; its own NUL at 27 is the
    // last of the 28 bytes.
    const QByteArray names("\0.shstrtab\0.focalis_version\0", 28);
    l.namesOffset = bytes.size();
    bytes += names;
    // Pads to a multiple of 8: after the 64-bit header the names end at 64 + 28 = 92, so the block
    // starts at 96. The padding belongs to no section.
    while (bytes.size() % 8)
        bytes += '\0';
    l.blockOffset = bytes.size();
    bytes += block;
    while (bytes.size() % 8)
        bytes += '\0';
    // The table comes last in the file, so cutting off even one byte damages the header of the
    // block's section.
    l.tableOffset = bytes.size();

    struct Section
    {
        // The name is an offset into the names table, not an index.
        quint32 name, type;
        qsizetype offset, size;
    };
    const Section sections[] = {{0, SHT_NULL, 0, 0},
                                {1, SHT_STRTAB, l.namesOffset, names.size()},
                                {11, SHT_PROGBITS, l.blockOffset, block.size()}};
    // Each entry is first added as zeros, then only name, type, offset and size are filled in, at
    // the positions that ElfLayout reports.
    for (const Section &s : sections) {
        const qsizetype at = bytes.size();
        bytes.resize(at + l.entrySize, '\0');
        w.put<quint32>(bytes, at, s.name);
        w.put<quint32>(bytes, at + 4, s.type);
        if (is64) {
            w.put<quint64>(bytes, at + 24, quint64(s.offset));
            w.put<quint64>(bytes, at + 32, quint64(s.size));
        } else {
            w.put<quint32>(bytes, at + 16, quint32(s.offset));
            w.put<quint32>(bytes, at + 20, quint32(s.size));
        }
    }
    l.shoffField = is64 ? 0x28 : 0x20;
    l.shentsizeField = is64 ? 0x3A : 0x2E;
    l.shnumField = l.shentsizeField + 2;
    l.shstrndxField = l.shentsizeField + 4;
    if (is64)
        w.put<quint64>(bytes, l.shoffField, quint64(l.tableOffset));
    else
        w.put<quint32>(bytes, l.shoffField, quint32(l.tableOffset));
    w.put<quint16>(bytes, l.shentsizeField, quint16(l.entrySize));
    // The count and the index of the names section must match the sections array above.
    w.put<quint16>(bytes, l.shnumField, 3);
    w.put<quint16>(bytes, l.shstrndxField, 1);
    return {bytes, l};
}

class ElfFileTest : public testing::Test
{
protected:
    // Tests that write repeatedly reuse the default name, so each call replaces the previous file.
    // The QFile destructor flushes and closes on return, so the path can be read at once. EXPECT
    // is used because a fatal ASSERT can't stand in a function that returns a value.
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("probe.elf"))
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

private:
    QTemporaryDir m_dir;
};

// --- real executables ---------------------------------------------------------------------

TEST(VersionInfoExecutable, RunningExecutableCarriesTheProgramsBlock)
{
    TVersionInfo info(nullptr);
    info.SetEnabled(true); // empty file name: the running executable
    EXPECT_EQ(info.GetVersionString(), QStringLiteral("VARNIK Focalis 3D 1.0.0.4"));
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductVersion")), QStringLiteral("1.0"));
    EXPECT_EQ(info.stringValue(QStringLiteral("OriginalFilename")), QStringLiteral("Focalis3D.exe"));
    EXPECT_EQ(info.stringValue(QStringLiteral("InternalName")), QString());
    QString expected = kDescription;
    // An empty definition is skipped together with its line feed, so the expected text follows
    // whatever values the build supplies.
    for (const char *value : {EXPECT_COMPANY, EXPECT_COPYRIGHT, EXPECT_TRADEMARKS})
        if (*value)
            expected += QLatin1Char('\n') + QString::fromUtf8(value);
    // Empty comments add no trailing line.
    EXPECT_EQ(info.GetAboutBoxString(), expected);
}

TEST(VersionInfoExecutable, AnotherBlockGivesItsOwnValues)
{
    TVersionInfo info(nullptr);
    info.SetEnabled(true);
    info.SetFileName(QStringLiteral(PROBE_BLOCK_PATH));
    // No file version: the product name keeps its blank.
    EXPECT_EQ(info.GetVersionString(), QStringLiteral("Probe Product "));
    // No description: the text starts with the line feed of the company name.
    EXPECT_EQ(info.GetAboutBoxString(), QStringLiteral("\nProbe Company\nProbe™ «марка»\n"
                                                       "Quoted \"comment\" with a back\\slash"));
    // The table path comes from the file's translation entry (0409 04B0), not the program's.
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductName")), QStringLiteral("Probe Product"));
}

TEST(VersionInfoExecutable, FilesWithoutBlockGiveEmptyStrings)
{
    // An executable without the block, a missing path, a directory and a text file must all end
    // the same way. QString comparison treats null and empty as equal, so the test doesn't tell
    // them apart.
    for (const QString &path : {QStringLiteral(PROBE_PLAIN_PATH), QStringLiteral("/nonexistent/Focalis3D"),
                                QStringLiteral("/proc/self"), QString::fromUtf8(__FILE__)}) {
        SCOPED_TRACE(path.toStdString());
        TVersionInfo info(nullptr);
        info.SetEnabled(true);
        info.SetFileName(path);
        EXPECT_EQ(info.GetVersionString(), QString());
        EXPECT_EQ(info.GetAboutBoxString(), QString());
    }
}

TEST(VersionInfoExecutable, EnabledAndFileNameDriveTheReading)
{
    TVersionInfo info(nullptr);
    // Blanks and tabs around the name must be trimmed, and the name must be kept even while the
    // component is off.
    info.SetFileName(QStringLiteral("  " PROBE_BLOCK_PATH "\t "));
    EXPECT_EQ(info.FileName(), QStringLiteral(PROBE_BLOCK_PATH));
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductName")), QString()); // still off

    info.SetEnabled(true);
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductName")), QStringLiteral("Probe Product"));
    info.SetFileName(QStringLiteral(PROBE_PLAIN_PATH)); // read again at once
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductName")), QString());
    info.SetFileName(QStringLiteral(PROBE_BLOCK_PATH));
    EXPECT_EQ(info.stringValue(QStringLiteral("ProductName")), QStringLiteral("Probe Product"));

    // Switching off empties the values but keeps the file name: switching on again must read the
    // same file without another SetFileName().
    info.SetEnabled(false);
    EXPECT_EQ(info.GetVersionString(), QString());
    info.SetEnabled(true);
    EXPECT_EQ(info.GetVersionString(), QStringLiteral("Probe Product "));
}

TEST_F(ElfFileTest, TruncatedExecutableGivesEmptyStrings)
{
    QFile source(QStringLiteral(PROBE_BLOCK_PATH));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();
    // The uncut copy must read correctly first; otherwise the empty results below could come from
    // the copying.
    ASSERT_EQ(readValue(write(whole), "ProductName"), QStringLiteral("Probe Product"));
    // 10 bytes end inside the 16-byte ELF identification, and 40 end just before e_shoff in a
    // 64-bit header. The last two lengths cut the end of the file, where linkers normally place
    // the section table.
    for (const qsizetype length : {qsizetype(0), qsizetype(10), qsizetype(40), whole.size() / 2,
                                   whole.size() - 64, whole.size() - 1}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(readValue(write(whole.left(length)), "ProductName"), QString());
    }
}

// --- built ELF files ----------------------------------------------------------------------

struct ElfKind
{
    // Also becomes part of the test name, so it must be unique and use only characters that
    // GoogleTest accepts there. PrintTo makes failure messages show it instead of raw bytes.
    const char *name;
    bool is64, bigEndian;
    friend void PrintTo(const ElfKind &kind, std::ostream *os) { *os << kind.name; }
};

// Adds only the parameter interface: TestWithParam would bring in testing::Test a second time
// beside the one from ElfFileTest.
class ElfKindTest : public ElfFileTest, public testing::WithParamInterface<ElfKind>
{
};

TEST_P(ElfKindTest, ReadsTheBlockInEachClassAndByteOrder)
{
    const ElfKind kind = GetParam();
    // The block's numbers follow the byte order of the ELF file, so both builders get the same
    // flag.
    const auto elf = makeElf(kind.is64, kind.bigEndian, makeBlock(Writer(kind.bigEndian), russianBlock()));
    TVersionInfo info(nullptr);
    info.SetEnabled(true);
    info.SetFileName(write(elf.bytes));
    EXPECT_EQ(info.GetVersionString(), QStringLiteral("Synthetic 2.3.4.5"));
}

TEST_P(ElfKindTest, EveryTruncationGivesEmptyStrings)
{
    const ElfKind kind = GetParam();
    const auto elf = makeElf(kind.is64, kind.bigEndian, makeBlock(Writer(kind.bigEndian), russianBlock()));
    // Tries each length from 0 to one byte short of the whole, 400 of them for the 64-bit files.
    // ASSERT stops at the first wrong length.
    for (qsizetype length = 0; length < elf.bytes.size(); ++length)
        ASSERT_EQ(readValue(write(elf.bytes.left(length)), "ProductName"), QString()) << "length " << length;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ElfKindTest,
                         testing::Values(ElfKind{"Elf64Little", true, false}, ElfKind{"Elf64Big", true, true},
                                         ElfKind{"Elf32Little", false, false},
                                         ElfKind{"Elf32Big", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ElfFileTest, UsesTheFirstTranslationEntry)
{
    // The strings are stored in the opposite order to the translations, so a reader that took the
    // first path ending in ProductName would return "Second" and fail.
    const Writer w(false);
    const BlockText text{{{0x0409, 0x04B0}, {0x0419, 0x04E3}},
                         {{"\\StringFileInfo\\041904E3\\ProductName", "Second"},
                          {"\\StringFileInfo\\040904B0\\ProductName", "First"}}};
    EXPECT_EQ(readValue(write(makeElf(true, false, makeBlock(w, text)).bytes), "ProductName"),
              QStringLiteral("First"));
}

// Each case breaks one piece of a well-formed 64-bit file.
struct Breakage
{
    const char *name;
    // Changes the bytes in place, using the offsets of the intact file and a writer of the same
    // byte order.
    std::function<void(QByteArray &, const ElfLayout &, const Writer &)> apply;
    friend void PrintTo(const Breakage &breakage, std::ostream *os) { *os << breakage.name; }
};

class BrokenElfTest : public ElfFileTest, public testing::WithParamInterface<Breakage>
{
};

TEST_P(BrokenElfTest, GivesEmptyStrings)
{
    const Writer w(false);
    auto elf = makeElf(true, false, makeBlock(w, russianBlock()));
    // Shows that the file is readable before the change, so the empty result afterwards is due to
    // the breakage alone.
    ASSERT_EQ(readValue(write(elf.bytes), "ProductName"), QStringLiteral("Synthetic"));
    GetParam().apply(elf.bytes, elf.layout, w);
    EXPECT_EQ(readValue(write(elf.bytes), "ProductName"), QString());
}

// Cuts the block's own size: by 1 drops the closing empty path, by 2 also the last value's NUL.
void shrinkBlock(QByteArray &bytes, const ElfLayout &layout, const Writer &w, quint32 by)
{
    // Reads little-endian, which fits only because the broken files are built that way. From 109,
    // a cut by 1 gives 108 and a cut by 2 gives 107. ProductName stays intact in both, yet the
    // whole block must be rejected.
    const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + layout.blockOffset + 4);
    w.put<quint32>(bytes, layout.blockOffset + 4, size - by);
}

using L = const ElfLayout &;
using W = const Writer &;
// This is 2^64 - 16, so adding an offset of 16 or more wraps to a small number. A names section at
// 64 would seem to end at 48, inside the file, if the end were checked by a plain sum.
constexpr quint64 kHuge = 0xFFFFFFFFFFFFFFF0ull;

// The cases run from the ELF header through the section table and the names to the block itself.
// Most values sit just outside a limit: names index 3 with sections 0 to 2, a block size of 6
// under the 12-byte header, or a table 100 bytes before the end that needs 192.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenElfTest,
    testing::Values(
        Breakage{"NotElf", [](QByteArray &b, L, W) { b[1] = 'X'; }},
        Breakage{"UnknownClass", [](QByteArray &b, L, W) { b[EI_CLASS] = 7; }},
        Breakage{"UnknownByteOrder", [](QByteArray &b, L, W) { b[EI_DATA] = 0; }},
        Breakage{"NoSectionTable", [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.shoffField, 0); }},
        Breakage{"TableBeyondFile",
                 [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.shoffField, quint64(b.size()) + 8); }},
        Breakage{"TableOffsetWraps", [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.shoffField, kHuge); }},
        Breakage{"TableRunsOffTheEnd",
                 [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.shoffField, quint64(b.size() - 100)); }},
        Breakage{"ManySections", [](QByteArray &b, L l, W w) { w.put<quint16>(b, l.shnumField, 0xFFFF); }},
        Breakage{"ShortEntries", [](QByteArray &b, L l, W w) { w.put<quint16>(b, l.shentsizeField, 12); }},
        Breakage{"NamesIndexOutOfRange",
                 [](QByteArray &b, L l, W w) { w.put<quint16>(b, l.shstrndxField, 3); }},
        Breakage{"ExtendedCountHuge",
                 [](QByteArray &b, L l, W w) {
                     // In ELF a section count of zero means that the real count is in the size
                     // field of section 0, so both have to be written. This count times the entry
                     // size overflows 64 bits.
                     w.put<quint16>(b, l.shnumField, 0);
                     w.put<quint64>(b, l.sizeField(0), kHuge);
                 }},
        Breakage{"ExtendedNamesIndexOutOfRange",
                 [](QByteArray &b, L l, W w) {
                     // SHN_XINDEX sends the reader to the link field of section 0 for the real
                     // index, which here lies far beyond the three sections.
                     w.put<quint16>(b, l.shstrndxField, SHN_XINDEX);
                     w.put<quint32>(b, l.section(0) + 40, 0xFFFFFFFFu); // sh_link
                 }},
        Breakage{"NamesBeyondFile",
                 [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.offsetField(1), quint64(b.size())); }},
        Breakage{"NamesSizeWraps", [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.sizeField(1), kHuge); }},
        Breakage{"NameOffsetOutsideNames",
                 [](QByteArray &b, L l, W w) { w.put<quint32>(b, l.nameField(2), 0xFFFFFFu); }},
        Breakage{"NameNotTerminated", // the names table ends right after ".focalis_version"
                 [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.sizeField(1), 27); }},
        Breakage{"OtherSectionName", [](QByteArray &b, L l, W) { b[l.namesOffset + 12] = 'F'; }},
        Breakage{"BlockBeyondFile",
                 [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.offsetField(2), quint64(b.size()) - 4); }},
        Breakage{"BlockSizeWraps", [](QByteArray &b, L l, W w) { w.put<quint64>(b, l.sizeField(2), kHuge); }},
        Breakage{"BlockTakesNoFileSpace",
                 [](QByteArray &b, L l, W w) { w.put<quint32>(b, l.typeField(2), SHT_NOBITS); }},
        Breakage{"BadSignature", [](QByteArray &b, L l, W) { b[l.blockOffset] = 'X'; }},
        Breakage{"BlockSizeBeyondSection",
                 [](QByteArray &b, L l, W w) { w.put<quint32>(b, l.blockOffset + 4, 0x7FFFFFFFu); }},
        Breakage{"BlockSizeBelowHeader",
                 [](QByteArray &b, L l, W w) { w.put<quint32>(b, l.blockOffset + 4, 6); }},
        Breakage{"TranslationsBeyondBlock",
                 [](QByteArray &b, L l, W w) { w.put<quint16>(b, l.blockOffset + 8, 0xFFFF); }},
        Breakage{"NoTranslation", [](QByteArray &b, L l, W w) { w.put<quint16>(b, l.blockOffset + 8, 0); }},
        Breakage{"ValueNotTerminated", [](QByteArray &b, L l, W w) { shrinkBlock(b, l, w, 2); }},
        Breakage{"StringsNotClosed", [](QByteArray &b, L l, W w) { shrinkBlock(b, l, w, 1); }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
