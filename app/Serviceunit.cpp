#include "Serviceunit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// Scroll position that brings the centre of a control of `extent` into a client area of
// `client`; a control that fits is placed by the box and needs none.
int centredScroll(int client, int extent)
{
    return client > extent ? 0 : (extent - client) / 2;
}

} // namespace

void CentreInScrollBox(QScrollArea *scrollBox, QWidget *control)
{
    if (!scrollBox || !control)
        return;
    if (scrollBox->alignment() != Qt::AlignCenter)
        scrollBox->setAlignment(Qt::AlignCenter);
    // The box shows or hides its scroll bars through a queued call after the control's resize
    // (and lays out in posted requests); the client area is only final once those have run.
    QCoreApplication::sendPostedEvents(scrollBox, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar *horizontal = scrollBox->horizontalScrollBar();
    QScrollBar *vertical = scrollBox->verticalScrollBar();
    horizontal->setValue(0);
    vertical->setValue(0);
    const QSize client = scrollBox->viewport()->size();
    horizontal->setValue(centredScroll(client.width(), control->width()));
    vertical->setValue(centredScroll(client.height(), control->height()));
}
