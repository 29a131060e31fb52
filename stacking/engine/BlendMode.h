// How a run makes its sharp image: Layer takes each pixel from the sharpest layer (the layer
// stack's own pick, the default); Seamless blends the layers over several scales (SeamlessBlend).
#pragma once

#include <QString>

#include <optional>

enum class BlendMode
{
    Layer,
    Seamless
};

// The mode's name on the command line and in its settings file: "layer", "seamless".
QString BlendModeName(BlendMode mode);
std::optional<BlendMode> BlendModeFromName(const QString &name);
