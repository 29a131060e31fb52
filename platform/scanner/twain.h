// The scanner layer the main window acquires through: one named function for each operation
// of the TWAIN library that the program calls, implemented over SANE. Images travel as opaque
// handles (0 meaning none) until released. UI thread only.
//
// Order of calls for one acquisition:
//   SetMultiTransfer(true);
//   while ((h = AcquireNext()) != 0) { ImageWidth/ImageHeight/ImagePalette/DrawImage(h);
//                                      ReleaseImage(h); }
//   ReleaseImage(0); SetMultiTransfer(false); CloseSource();
//   The AcquireNext that ends the loop early tells why, when asked.
#pragma once

#include "SaneDevice.h"

#include <QImage>
#include <QList>
#include <QPair>
#include <QRgb>
#include <QString>

#include <cstdint>

class QWidget;

namespace scanner {

using ImageHandle = std::uint32_t;

// What the user chose in the setup dialog. The options are applied by name, in order, each time
// the source is opened, and before the next page when they change while it is open.
struct SourceSettings
{
    QString device; // empty: the first device found
    QList<QPair<QString, QString>> options;
};

void SetSourceSettings(const SourceSettings &settings);
SourceSettings CurrentSourceSettings();

// Several images per acquisition (a document feeder's pages) when on; one image when off.
void SetMultiTransfer(bool on);
// Opens the source on the first call, then scans the next image: its handle, or 0 when the
// source delivers none (no more documents, cancelled, a source that is not a feeder after its
// image, or a fault). A progress window with a cancel button is shown while the image arrives.
// A fault fills `why` (Cause::NoDevice when there is no scanner); a normal end (no more
// documents, end of the image, cancelled) leaves it as it is.
ImageHandle AcquireNext(Failure *why = nullptr);
// The colour table of the image: empty, since every image is delivered with 24 bits per pixel.
QList<QRgb> ImagePalette(ImageHandle image);
int ImageHeight(ImageHandle image);
int ImageWidth(ImageHandle image);
// Draws the image into `target` at (x, y), `width` x `height` pixels from the image's origin;
// parts outside either are left out.
void DrawImage(QImage &target, int x, int y, int width, int height, ImageHandle image);
// Frees the image; 0 or a handle already released does nothing.
void ReleaseImage(ImageHandle image);
// Cancels what is still running and closes the source.
void CloseSource();
// The source selection and setup dialog; the choice becomes the current settings.
void SelectSource(QWidget *parent);

// Images acquired and not yet released.
int LiveImageCount();
// True between the first AcquireNext and CloseSource.
bool SourceOpen();

} // namespace scanner
