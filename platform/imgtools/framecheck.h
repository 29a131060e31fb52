// Proof that a frame's bytes hold its whole picture. Qt's decoders fill the rows of a picture
// whose data ends early (a grey or black band) and at most warn, so these checks decide, for
// every decoder that reads frames, whether a file is readable.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QString>

namespace imgtools {

class RegularFile;

// False, with the reason, when the file's own structure shows that data is missing: a BMP whose
// pixel data, plain or run-length encoded, ends early; a JPEG with no end marker after its last
// scan; a PNG with no end chunk after its image data; a GIF whose blocks end early.
bool LooksComplete(const QByteArray &data, QString *why);

// Whether a libjpeg warning (its message code) means that pixels were lost or guessed. Notices
// of oddities that lose nothing (extraneous bytes before a marker, an unknown JFIF revision, a
// bad ICC marker, which is not used) do not.
bool JpegWarningLosesData(int code);

// Decodes a JPEG file into Format_BGR888 with libjpeg, streamed from the file's position, into
// `image`'s own memory when it already has the size and is not shared; `turn` is what its EXIF
// orientation asks for. False, with the decoder's message, when the file cannot be decoded,
// when the decoder reports lost data (the file ending early among them), or when the picture
// and the decoder's buffers would take more than the image layer's allocation limit; `image`
// may then hold part of the picture.
bool DecodeJpeg(const RegularFile &file, QImage &image, QString *why, QImageIOHandler::Transformations *turn);

} // namespace imgtools
