// Track bars whose thumb has a given length in pixels, whatever the desktop style says.
#pragma once

class QSlider;

// Gives `slider` a style (owned by the slider) whose thumb is `length` pixels long.
void SetThumbLength(QSlider *slider, int length);
