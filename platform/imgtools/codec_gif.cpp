#include "codec.h"

namespace imgtools::codecs {

// Walks the blocks of a GIF: each extension and each picture must end, its sub-blocks all
// there, before the data does. A file that lacks only its trailer after a whole picture holds
// that picture. Bytes that start no known block are left to the decoder.
bool GifComplete(const QByteArray &data, Failure *why)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype size = data.size();
    constexpr qsizetype kScreen = 13; // signature, logical screen descriptor
    if (size < kScreen)
        return Refuse(why, "GIF header is cut short");
    const auto colourTable = [](unsigned flags) {
        return flags & 0x80 ? qsizetype(3) << ((flags & 7) + 1) : 0;
    };
    qsizetype at = kScreen + colourTable(p[10]);
    const auto subBlocksEnd = [&] {
        while (at < size) {
            const unsigned length = p[at++];
            if (length == 0)
                return true;
            at += length;
        }
        return false;
    };
    bool picture = false;
    while (at < size) {
        if (p[at] == 0x3B)
            return true; // the trailer
        if (p[at] == 0x21) {
            at += 2; // introducer, label
        } else if (p[at] == 0x2C) {
            constexpr qsizetype kDescriptor = 10;
            if (at + kDescriptor > size)
                break;
            at += kDescriptor + colourTable(p[at + 9]) + 1; // and the LZW code size
            picture = true;
        } else {
            return true;
        }
        if (!subBlocksEnd())
            return Refuse(why, "GIF data ends early");
    }
    return picture && at == size ? true : Refuse(why, "GIF data ends early");
}

} // namespace imgtools::codecs
