// Reads the dynamic linking facts of a 64-bit ELF shared object: what it needs and what it exports.
#pragma once

#include <string>
#include <vector>

struct ElfDynamicInfo
{
    std::string soname;                      // DT_SONAME, empty when absent
    std::vector<std::string> needed;         // DT_NEEDED entries, in file order
    std::vector<std::string> definedSymbols; // named global/weak symbols of .dynsym defined in the file
};

// Throws std::runtime_error naming the file and the problem when it is not a readable ELF64 object.
ElfDynamicInfo readElfDynamicInfo(const std::string &path);
