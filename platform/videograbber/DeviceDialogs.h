// The device's own dialogs: its property page (every control), the stream format (pixel format,
// frame size, frame rate) and the input selection. Each is modal and returns when closed;
// property changes go to the device at once, format changes take effect at the next start.
#pragma once

class QWidget;

namespace videograbber {

class VideoSource;

void ShowDevicePropertiesDialog(VideoSource &source, QWidget *parent);
void ShowStreamFormatDialog(VideoSource &source, QWidget *parent);
void ShowInputDialog(VideoSource &source, QWidget *parent);

} // namespace videograbber
