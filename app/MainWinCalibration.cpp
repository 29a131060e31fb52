/*
 * Turns a Shift-drag over the image control into a calibration of the selected list entry. An
 * event filter tracks the drag with an overlay line, converts its ends to image pixels and passes
 * their distance to the dialog. An accepted answer goes to storage with two paths, the model's own
 * calibration file and the shared default. New models are later given that default through a
 * separate function, which needs no filter installed.
 */
#include "MainWinCalibration.h"

#include "CalibrDlg.h"
#include "ImageControl.h"
#include "LineOverlay.h"
#include "MainWin.h"
#include "Messages.h"
#include "Metods3d.h"

#include <QListWidget>
#include <QMouseEvent>

#include <cmath>

namespace {

class CalibrationLine : public QObject
{
public:
    // The form's image control must exist by now, since the filter is attached to it here; the
    // form owns this object as its QObject parent.
    explicit CalibrationLine(TMainForm &form) : QObject(&form), m_form(form), m_image(form.Image)
    {
        m_image->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The image control still sends events while the form is being destroyed (its own
        // children go first): compare with the control itself, not through the form.
        if (watched != m_image)
            return false;
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
            type != QEvent::MouseButtonRelease)
            return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QPoint pos = mouse->position().toPoint();
        if (type == QEvent::MouseButtonPress) {
            // Shift must be the only modifier; any other press returns false and reaches the
            // control as usual.
            if (mouse->button() != Qt::LeftButton || mouse->modifiers() != Qt::ShiftModifier)
                return false;
            m_line = new TLineOverlay(m_form.Image);
            m_line->SetLine(pos, pos);
            return true;
        }
        if (!m_line)
            return false;
        m_line->SetLine(m_line->From(), pos);
        if (type == QEvent::MouseButtonRelease) {
            const QPoint from = m_line->From();
            // The overlay goes and the pointer is cleared before the dialog, so mouse events
            // arriving meanwhile are not taken for this drag.
            delete m_line;
            m_line = nullptr;
            calibrate(from, pos);
        }
        return true;
    }

private:
    // Image pixels under a point of the control at the view's zoom.
    QPoint pixel(QPoint pos) const
    {
        // At zoom 0.5 control x 100 is pixel 200; at zoom 2, x 101 truncates to 50. A zoom that is
        // not positive counts as 1.
        const float zoom = m_form.Zoom > 0.0f ? m_form.Zoom : 1.0f;
        return {static_cast<int>(pos.x() / zoom), static_cast<int>(pos.y() / zoom)};
    }

    void calibrate(QPoint fromPos, QPoint toPos)
    {
        const int row = m_form.ListBoxImage->currentRow();
        if (row < 0 || !m_form.ImageFiles || row >= m_form.ImageFiles->size())
            return;
        const QPoint a = pixel(fromPos);
        const QPoint b = pixel(toPos);
        const float length = relief::PixelLine(a.x(), a.y(), b.x(), b.y());
        // Written as a negation so that NaN is turned away along with zero.
        if (!(length > 0.0f))
            return;
        const QString file =
            relief::CalibrationFileName(ModelFileName(m_form.ImageFiles->at(row), m_form.ModelDir));
        const QString defaultFile = DefaultCalibrationFile(m_form);
        // The model's own calibration wins over the default; with neither, the dialog receives an
        // empty optional.
        std::optional<relief::Calibration> start = relief::ReadCalibration(file);
        if (!start)
            start = relief::ReadCalibration(defaultFile);
        if (const auto chosen = AskCalibration(&m_form, start, length))
            StoreCalibration(file, defaultFile, *chosen);
    }

    TMainForm &m_form;
    QObject *m_image; // the form's image control; only compared in the filter
    TLineOverlay *m_line = nullptr;
};

} // namespace

QString DefaultCalibrationFile(const TMainForm &form)
{
    // Joined without a separator, so AppDir has to end with one.
    return form.AppDir + QStringLiteral("Config/Calibration.cal");
}

void CalibrateNewModel(const TMainForm &form, const QString &modelPath)
{
    const auto calibration = relief::ReadCalibration(DefaultCalibrationFile(form));
    if (!calibration)
        return;
    const QString file = relief::CalibrationFileName(modelPath);
    Failure why;
    if (!relief::WriteCalibration(file, *calibration, &why))
        appmsg::WarnUnsaved(file, why.russian());
}

void InstallCalibrationLine(TMainForm &form)
{
    new CalibrationLine(form);
}
