/*
 * Turns a BlendMode into its text name and back; names match case-sensitively, and other text
 * gives nullopt.
 */
#include "BlendMode.h"

QString BlendModeName(BlendMode mode)
{
    return mode == BlendMode::Seamless ? QStringLiteral("seamless") : QStringLiteral("layer");
}

std::optional<BlendMode> BlendModeFromName(const QString &name)
{
    if (name == QLatin1String("layer"))
        return BlendMode::Layer;
    if (name == QLatin1String("seamless"))
        return BlendMode::Seamless;
    return std::nullopt;
}
