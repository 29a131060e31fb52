// The V4L2 backend: capture nodes found through the seam, opened non-blocking, negotiated to
// BGR through libv4lconvert and streamed from memory-mapped buffers on the UI thread.
#pragma once

#include "VideoSource.h"

#include <memory>
#include <vector>

namespace videograbber {

// The nodes that offer video capture and streaming, named by their card; a node another program
// holds is listed under its path, and opening it then says it is busy.
std::vector<DeviceEntry> V4l2Devices();

// Opens one node; nullptr with why in `why` (its Russian words the message for the user).
std::unique_ptr<VideoSource> OpenV4l2Device(const QString &path, const QString &name, Failure *why = nullptr);

} // namespace videograbber
