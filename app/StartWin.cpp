/*
 * Builds the splash window and draws the plain plate it starts with. The constructor creates the
 * label and the bar before it calls setPicture, which sizes both and the window; a derived window
 * calls setPicture again to replace the plate.
 */
#include "StartWin.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

namespace {

constexpr int kBarHeight = 16;

} // namespace

QImage MakerPlate()
{
    QImage plate(400, 300, QImage::Format_RGB32);
    QPainter p(&plate);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(24, 44, 78));
    sky.setColorAt(1, QColor(8, 14, 28));
    p.fillRect(plate.rect(), sky);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(44);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(230, 236, 246));
    p.drawText(plate.rect(), Qt::AlignCenter, QStringLiteral("VARNIK"));
    return plate;
}

TStartForm::TStartForm(QWidget *parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    Image = new QLabel(this);
    Progress = new QProgressBar(this);
    Progress->setRange(0, 100);
    Progress->setValue(0);
    Progress->setTextVisible(false);
    setPicture(MakerPlate());
}

void TStartForm::setPicture(const QImage &picture)
{
    Image->setPixmap(QPixmap::fromImage(picture));
    Image->setGeometry(0, 0, picture.width(), picture.height());
    // The bar wants more height than it gets: a fixed geometry keeps it to the window's edge.
    Progress->setGeometry(0, Image->height(), Image->width(), kBarHeight);
    // The size is fixed before the move, because rect().center() is taken from it. The 400 x 300
    // plate gives a 400 x 316 window with its centre at (199, 157); on a 1920 x 1080 screen at the
    // origin, centre (959, 539), it moves to (760, 382).
    setFixedSize(Image->width(), Image->height() + kBarHeight);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}
