/*
 * Loads an ELF64 file whole into memory and extracts its soname, the libraries it needs and its
 * defined global or weak dynamic symbols. The image constructor checks the header and copies the
 * section headers. readElfDynamicInfo then finds the dynamic and dynsym sections by type and
 * follows each one's sh_link to its string table. A section type that is absent leaves its part of
 * the result empty, while a failed check throws with the path in front of the reason.
 */
#include "elfinfo.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

class ElfImage
{
public:
    explicit ElfImage(const std::string &path) : m_path(path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            fail("cannot open");
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto &eh = at<Elf64_Ehdr>(0);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
            fail("not an ELF64 file");
        if (eh.e_shentsize != sizeof(Elf64_Shdr))
            fail("unexpected section header size");
        for (unsigned i = 0; i < eh.e_shnum; ++i)
            m_sections.push_back(at<Elf64_Shdr>(eh.e_shoff + i * sizeof(Elf64_Shdr)));
    }

    template <typename T> const T &at(std::size_t offset) const
    {
        // Subtracting after the first test keeps a huge offset from wrapping a sum past the check.
        // With 100 bytes and a 64-byte T, offset 36 passes and 37 fails.
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T))
            fail("truncated");
        return *reinterpret_cast<const T *>(m_bytes.data() + offset);
    }

    // Gives the first match or null; the pointer refers into m_sections, so it must not outlive
    // the image.
    const Elf64_Shdr *sectionOfType(Elf64_Word type) const
    {
        for (const auto &s : m_sections)
            if (s.sh_type == type)
                return &s;
        return nullptr;
    }

    const Elf64_Shdr &section(std::size_t index) const
    {
        if (index >= m_sections.size())
            fail("bad section index");
        return m_sections[index];
    }

    std::string stringAt(const Elf64_Shdr &strtab, std::size_t offset) const
    {
        if (offset >= strtab.sh_size)
            fail("bad string offset");
        const std::size_t begin = strtab.sh_offset + offset;
        const std::size_t end = strtab.sh_offset + strtab.sh_size;
        if (end > m_bytes.size())
            fail("truncated string table");
        std::string s;
        // The string ends at its NUL or at the table's end, whichever comes first.
        for (std::size_t i = begin; i < end && m_bytes[i] != '\0'; ++i)
            s += m_bytes[i];
        return s;
    }

    [[noreturn]] void fail(const char *what) const { throw std::runtime_error(m_path + ": " + what); }

private:
    std::string m_path;
    std::vector<char> m_bytes;
    std::vector<Elf64_Shdr> m_sections;
};

} // namespace

ElfDynamicInfo readElfDynamicInfo(const std::string &path)
{
    const ElfImage elf(path);
    ElfDynamicInfo info;

    if (const Elf64_Shdr *dyn = elf.sectionOfType(SHT_DYNAMIC)) {
        const Elf64_Shdr &strtab = elf.section(dyn->sh_link);
        // A partial entry at the end is left out: with 16-byte entries and sh_size 40, offsets 0
        // and 16 are read and 32 is not.
        for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn->sh_size; off += sizeof(Elf64_Dyn)) {
            const auto &d = elf.at<Elf64_Dyn>(dyn->sh_offset + off);
            if (d.d_tag == DT_NULL)
                break;
            if (d.d_tag == DT_NEEDED)
                info.needed.push_back(elf.stringAt(strtab, d.d_un.d_val));
            else if (d.d_tag == DT_SONAME)
                info.soname = elf.stringAt(strtab, d.d_un.d_val);
        }
    }

    if (const Elf64_Shdr *dynsym = elf.sectionOfType(SHT_DYNSYM)) {
        const Elf64_Shdr &strtab = elf.section(dynsym->sh_link);
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= dynsym->sh_size; off += sizeof(Elf64_Sym)) {
            const auto &sym = elf.at<Elf64_Sym>(dynsym->sh_offset + off);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Undefined symbols are imports, and local ones cannot be linked to from outside.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            const std::string name = elf.stringAt(strtab, sym.st_name);
            if (!name.empty())
                info.definedSymbols.push_back(name);
        }
    }
    return info;
}
