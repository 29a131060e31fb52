// Pictures and answers shared by the relief viewer's suites.
#pragma once

#include "Messages.h"
#include "imgdialogs.h"

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QString>
#include <QStringList>

#include <QPoint>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class TView3D;

namespace viewtest {

// A Format_BGR888 image of one colour.
QImage Filled(int width, int height, QColor colour);
// A height map whose every pixel has height `h` (all three bytes equal).
QImage Flat(int width, int height, int h);
// 200 x 160: rows 0..79 at height 200, the rest at 0.
QImage Terrace();
// Codes 25 left of column 100 and 75 from it on: a step of 10 layers.
QImage Step(int width, int height);
// Quadrants: top-left red, top-right green, bottom-left blue, bottom-right yellow.
QImage Quadrants(int width, int height);

// The colour of a Format_BGR888 pixel.
QColor Pixel(const QImage &image, int x, int y);
// Whether two colours agree within `tolerance` in every channel.
bool Near(QColor a, QColor b, int tolerance = 3);
// The bounding box of the pixels that are not white.
QRect Drawn(const QImage &image);

// One mouse rotation step: from `angle`, a move from `from` to `to` (client coordinates of a
// window whose outer size is 800 x 600) gives `expected`; about the height axis with the left
// button, else tilting with another.
struct DragCase
{
    std::string name;
    std::int32_t angle;
    QPoint from;
    QPoint to;
    bool aboutHeightAxis;
    std::int32_t expected;
    friend void PrintTo(const DragCase &c, std::ostream *os) { *os << c.name; }
};
std::vector<DragCase> DragCases();

// Sends a mouse event as Qt delivers one: the button pressed or released, the buttons held.
void SendMouse(QWidget *widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// The frame the view last drew, read from its framebuffer without drawing another (GrabView
// draws the frame anew), once the frame of its last Redraw is drawn; as a Format_BGR888 image
// of the view's size in device pixels (null when that frame never comes).
QImage ShownFrame(TView3D &view);

// A viewer shown on screen (waits until its view is exposed and painted).
std::unique_ptr<TView3D> ShownView(const QImage &heights, const QImage &image);

// Records the message boxes and answers OK.
class RecordedMessages : public appmsg::MessageProvider
{
public:
    RecordedMessages() { appmsg::SetMessageProvider(this); }
    ~RecordedMessages() override { appmsg::SetMessageProvider(nullptr); }
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override;

    struct Message
    {
        QMessageBox::Icon icon;
        QString caption;
        QString text;
        QMessageBox::StandardButtons buttons;
    };
    std::vector<Message> messages;
};

// Answers the file dialogs with chosen names and records the questions.
class AnsweredDialogs : public imgtools::DialogProvider
{
public:
    AnsweredDialogs() { imgtools::SetDialogProvider(this); }
    ~AnsweredDialogs() override { imgtools::SetDialogProvider(nullptr); }
    QString saveImage(const QString &title, const QString &defaultName) override;
    QString openImages(const QString &title, const QString &initialDir) override;
    QString printToPdf(const QString &title, const QString &defaultName) override;

    QString saveAnswer;
    QString pdfAnswer;
    QStringList questions; // "save|<title>|<default>" or "pdf|<title>|<default>"
};

} // namespace viewtest
