/*
 * Wraps the slider's style in a proxy that answers one metric itself and passes the others on.
 */
#include "ThumbLength.h"

#include <QProxyStyle>
#include <QSlider>

namespace {

class ThumbLengthStyle : public QProxyStyle
{
public:
    ThumbLengthStyle(int length, QObject *owner) : m_length(length) { setParent(owner); }
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (metric == PM_SliderLength)
            return m_length;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

private:
    int m_length;
};

} // namespace

void SetThumbLength(QSlider *slider, int length)
{
    // setStyle takes no ownership, so the style is parented to the slider and dies with it.
    slider->setStyle(new ThumbLengthStyle(length, slider));
}
