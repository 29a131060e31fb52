/*
 * Lays out a fixed-size dialog by absolute pixel positions: a raised panel with a picture on the
 * left and a column of labels on the right. The constructor makes the widgets, then has
 * readVersion fill the two version labels, so those labels must exist before that call. The
 * picture starts as MakerPlate's and a subclass can replace it through setPicture. The two link
 * labels emit clicked, and the slots pass the matching URL to the desktop.
 */
#include "About.h"

#include "AboutContacts.h"
#include "StartWin.h"
#include "versioninfocomponent.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

namespace {

constexpr int kClientWidth = 649;
constexpr int kClientHeight = 316;
// The picture starts at 4 and is 400 wide, so text begins 10 pixels after it; 414 + 223 = 637 ends
// 4 pixels short of the 641-pixel panel.
constexpr int kTextLeft = 414; // right of the picture, inside the panel
constexpr int kTextWidth = 223;

// Sizes are in pixels because the labels sit in fixed pixel rectangles; a point size would grow
// with the screen's dpi and could overflow them.
QFont bodyFont(int pixelSize, bool bold = false)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QLabel *addLabel(QWidget *parent, const QString &text, const QRect &geometry, const QFont &font)
{
    auto *label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

ClickableLabel *addLink(QWidget *parent, const QString &text, const QRect &geometry)
{
    auto *label = new ClickableLabel(text, parent);
    label->setGeometry(geometry);
    label->setFont(bodyFont(11));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(Qt::darkBlue)); // navy
    label->setPalette(palette);
    label->setCursor(Qt::PointingHandCursor);
    return label;
}

} // namespace

void ClickableLabel::mouseReleaseEvent(QMouseEvent *event)
{
    QLabel::mouseReleaseEvent(event);
    // Qt sends the release to the widget that took the press even when the pointer has left it, so
    // the rect test lets a user cancel by dragging off the link.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

TAboutDlg::TAboutDlg(QWidget *parent, const QString &exePath)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("О программе"));
    setFixedSize(kClientWidth, kClientHeight);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(2);
    Panel1->setGeometry(4, 4, kClientWidth - 8, kClientHeight - 8);

    Image1 = new QLabel(Panel1);
    Image1->setGeometry(4, 4, 400, 300);
    Image1->setScaledContents(true);
    setPicture(MakerPlate());

    Vers = addLabel(Panel1, QString(), QRect(kTextLeft, 10, kTextWidth, 18), bodyFont(13, true));
    Build = addLabel(Panel1, QString(), QRect(kTextLeft, 32, kTextWidth, 72), bodyFont(11));
    addLabel(Panel1,
             QStringLiteral("Внимание! Данная программа защищена законами об авторском праве. "
                            "Незаконное воспроизведение или распространение программы или любой "
                            "её части преследуется по закону."),
             QRect(kTextLeft, 108, kTextWidth, 72), bodyFont(10));

    auto *contacts = new QFrame(Panel1);
    contacts->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Starts 4 pixels left of the text column and ends with it at 637. The labels inside use the
    // frame's own coordinates, so their x of 4 lines up with the texts above.
    contacts->setGeometry(kTextLeft - 4, 184, kTextWidth + 4, 78);
    QFont title = bodyFont(11, true);
    title.setUnderline(true);
    addLabel(contacts, QStringLiteral("Контактная информация"), QRect(4, 4, kTextWidth - 4, 16), title);
    Label5 = addLabel(contacts, QStringLiteral("Тел./факс: ") + QString::fromUtf8(FOCALIS_PHONE),
                      QRect(4, 22, kTextWidth - 4, 16), bodyFont(11));
    Label6 = addLink(contacts, QString::fromUtf8(FOCALIS_MAIL_ADDRESS), QRect(4, 39, kTextWidth - 4, 16));
    StaticText1 = addLink(contacts, QString::fromUtf8(FOCALIS_WEB_ADDRESS), QRect(4, 56, kTextWidth - 4, 16));
    connect(Label6, &ClickableLabel::clicked, this, &TAboutDlg::Label6Click);
    connect(StaticText1, &ClickableLabel::clicked, this, &TAboutDlg::StaticText1Click);

    OKButton = new QPushButton(QStringLiteral("Закрыть"), Panel1);
    // With a panel of 641 x 308 the button lands at (554, 271), below the contacts frame, which
    // ends at 262.
    OKButton->setGeometry(Panel1->width() - 87, Panel1->height() - 37, 80, 27);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    readVersion(exePath.isEmpty() ? QCoreApplication::applicationFilePath() : exePath);

    // move takes the top-left corner, hence half the dialog is subtracted: on a 1920 x 1080 screen
    // at the origin, (959, 539) - (324, 157) gives (635, 382).
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TAboutDlg::readVersion(const QString &exePath)
{
    TVersionInfo info(this);
    info.SetEnabled(true);
    info.SetFileName(exePath);
    Vers->setText(info.GetVersionString());
    Build->setText(info.GetAboutBoxString());
}

void TAboutDlg::setPicture(const QImage &picture)
{
    Image1->setPixmap(QPixmap::fromImage(picture));
}

void TAboutDlg::StaticText1Click()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(FOCALIS_WEB_ADDRESS)));
}

void TAboutDlg::Label6Click()
{
    // The mailto: scheme is what makes the desktop choose a mail program instead of a browser.
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + QString::fromUtf8(FOCALIS_MAIL_ADDRESS)));
}
