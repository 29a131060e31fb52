// The focus tools of the video tab: a focus bracket whose frames go to the live run exactly as
// captured frames do, and one-press autofocus on the region that the bracket dialog keeps.
#include "FocusTools.h"

#include "FocusBracketDialog.h"
#include "FocusSeries.h"
#include "MainWin.h"
#include "Messages.h"
#include "TVideoGrabber.h"
#include "VarnikCameraControl.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGroupBox>
#include <QToolButton>

#include <memory>

namespace {

class FocusTools : public QObject
{
    Q_OBJECT
public:
    explicit FocusTools(TMainForm &form) : QObject(&form), m_form(form)
    {
        setObjectName(QStringLiteral("FocusTools"));
        auto *group = new QGroupBox(QStringLiteral("Фокус"), form.Panel1);
        // Two rows, so that the row of group boxes stays as narrow as it can.
        auto *layout = new QVBoxLayout(group);
        layout->setContentsMargins(4, 0, 4, 2);
        layout->setSpacing(0);
        const auto button = [group, layout](const QString &text, const QString &hint) {
            auto *b = new QToolButton(group);
            b->setText(text);
            b->setToolTip(hint);
            b->setAutoRaise(true);
            b->setFixedHeight(24);
            b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            layout->addWidget(b);
            return b;
        };
        bracket = button(QStringLiteral("Серия..."), QStringLiteral("Серия снимков по фокусу в накопление"));
        bracket->setObjectName(QStringLiteral("ToolButtonBracket"));
        autoFocus = button(QStringLiteral("Автофокус"),
                           QStringLiteral("Навести фокус на самое резкое положение выбранной области"));
        autoFocus->setObjectName(QStringLiteral("ToolButtonAutoFocus"));
        autoFocus->setCheckable(true);
        // After the capture group, before the stretch that closes the row.
        if (auto *row = qobject_cast<QBoxLayout *>(form.Panel1->layout()))
            row->insertWidget(std::max(0, row->count() - 1), group);

        connect(bracket, &QToolButton::clicked, this, &FocusTools::openBracket);
        connect(autoFocus, &QToolButton::clicked, this, &FocusTools::runAutoFocus);
    }

    QToolButton *bracket = nullptr;
    QToolButton *autoFocus = nullptr;
    FocusBracketDialog *dialog = nullptr;

private:
    bool hasFocus()
    {
        if (m_form.VideoGrabber1->IsCameraControlSettingAvailable(cc_Focus))
            return true;
        appmsg::Warn(QStringLiteral("У камеры нет управления фокусом."));
        return false;
    }

    void openBracket()
    {
        if (!hasFocus() || (m_autoFocus && m_autoFocus->running()))
            return;
        // A new dialog each time: the device, and with it the focus range, may have changed.
        delete dialog;
        dialog = new FocusBracketDialog(
            *m_form.VideoGrabber1, m_form.AppDir, [this] { return startLiveRun(); },
            [this](const QImage &frame) { return mergeFrame(frame); }, &m_form);
        // An aligned run's frames are aligned while the camera settles at the next focus.
        dialog->setPrepare([this](const QImage &frame, std::function<void()> ready) {
            return m_form.BeginLiveAlignment(frame, std::move(ready));
        });
        dialog->setObjectName(QStringLiteral("FocusBracketDialog"));
        dialog->setWindowModality(Qt::ApplicationModal);
        connect(dialog, &QDialog::finished, this, &FocusTools::showFocus);
        // The series' result is written once, when it ends, not at each of its frames.
        connect(dialog, &FocusBracketDialog::seriesRunning, this,
                [this](bool on) { m_form.HoldLiveSaves(on); });
        dialog->show();
    }

    // The bracket's frames go to a live run: the one on, or one started as the user starts it.
    bool startLiveRun()
    {
        if (!m_form.ToolButtonRest->isChecked())
            m_form.ToolButtonRest->click();
        return m_form.ToolButtonRest->isChecked() && m_form.RestBmp;
    }

    // Exactly as a frame captured with the capture button: scaled by the save scale and merged.
    bool mergeFrame(const QImage &frame)
    {
        if (!m_form.ToolButtonRest->isChecked() || !m_form.RestBmp)
            return false;
        QImage delivered = frame;
        m_form.VideoGrabber1FrameCaptureCompleted(m_form.VideoGrabber1, &delivered, delivered.width(),
                                                  delivered.height(), 0, 0, fc_TBitmap, QString(), true, 0);
        return m_form.RestBmp != nullptr;
    }

    void runAutoFocus()
    {
        if (m_autoFocus && m_autoFocus->running()) {
            m_autoFocus->cancel();
            return;
        }
        if (!hasFocus()) {
            autoFocus->setChecked(false);
            return;
        }
        const BracketSettings s = BracketSettings::Load(BracketSettings::FileIn(m_form.AppDir));
        m_autoFocus = std::make_unique<AutoFocus>(*m_form.VideoGrabber1, s.region, s.settle, m_form.ZoneSize);
        connect(m_autoFocus.get(), &AutoFocus::finished, this, [this](bool, int, const QString &problem) {
            autoFocus->setChecked(false);
            bracket->setEnabled(true);
            showFocus();
            if (!problem.isEmpty())
                appmsg::Warn(problem);
        });
        autoFocus->setChecked(true);
        bracket->setEnabled(false);
        m_autoFocus->start();
    }

    // The camera dialog, when open, shows where the focus went.
    void showFocus()
    {
        if (frmVideoQuality && frmVideoQuality->isVisible())
            frmVideoQuality->LoadControls();
    }

    TMainForm &m_form;
    std::unique_ptr<AutoFocus> m_autoFocus;
};

FocusTools *toolsOf(const TMainForm &form)
{
    return form.findChild<FocusTools *>(QStringLiteral("FocusTools"), Qt::FindDirectChildrenOnly);
}

} // namespace

void InstallFocusTools(TMainForm &form)
{
    if (!toolsOf(form))
        new FocusTools(form);
}

QToolButton *FocusBracketButton(const TMainForm &form)
{
    FocusTools *tools = toolsOf(form);
    return tools ? tools->bracket : nullptr;
}

QToolButton *AutoFocusButton(const TMainForm &form)
{
    FocusTools *tools = toolsOf(form);
    return tools ? tools->autoFocus : nullptr;
}

FocusBracketDialog *FocusBracketDialogOf(const TMainForm &form)
{
    FocusTools *tools = toolsOf(form);
    return tools ? tools->dialog : nullptr;
}

#include "MainWinFocus.moc"
