/*
 * Lets the user enter micrometres per pixel and per focus step, and saves the pair chosen.
 * AskCalibration runs the dialog and reads Result() once it is accepted; StoreCalibration is a
 * separate step left to the caller. With a drawn line, lineChanged recomputes the pixel size when
 * the real length changes, and the pixel box becomes read-only. The boxes hold rounded numbers, so
 * Result() prefers the unrounded starting values for fields that were not edited.
 */
#include "CalibrDlg.h"

#include "DialogButtons.h"
#include "Messages.h"
#include "Units.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QDoubleSpinBox *SizeBox(QWidget *parent, double value)
{
    auto *box = new QDoubleSpinBox(parent);
    box->setRange(0.0001, 1e6);
    // Set before the value because setValue rounds to the decimals in force, two by default:
    // 0.1234 would become 0.12.
    box->setDecimals(4);
    box->setSuffix(QStringLiteral(" мкм"));
    box->setValue(value);
    return box;
}

} // namespace

TCalibrDlg::TCalibrDlg(QWidget *parent, const std::optional<relief::Calibration> &start,
                       std::optional<float> pixelLine)
    : QDialog(parent), m_pixelLine(pixelLine)
{
    setWindowTitle(QStringLiteral("Калибровка"));
    const relief::Calibration values = start && start->Valid() ? *start : relief::Calibration{1.0, 1.0};
    m_start = values;
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    if (pixelLine) {
        LabelLine = new QLabel(QStringLiteral("%1 пикс.").arg(relief::Number(*pixelLine)), this);
        form->addRow(QStringLiteral("Длина линии на изображении:"), LabelLine);
        EditLine = SizeBox(this, 1000.0);
        form->addRow(QStringLiteral("Истинная длина линии:"), EditLine);
    }
    EditPixel = SizeBox(this, values.umPerPixel);
    form->addRow(QStringLiteral("Размер пикселя:"), EditPixel);
    EditLayer = SizeBox(this, values.umPerLayer);
    form->addRow(QStringLiteral("Шаг фокуса (между слоями):"), EditLayer);
    layout->addLayout(form);

    // Connected after the boxes got their starting values, so that filling them does not count as
    // an edit.
    connect(EditPixel, &QDoubleSpinBox::valueChanged, this, [this] { m_pixelEdited = true; });
    connect(EditLayer, &QDoubleSpinBox::valueChanged, this, [this] { m_layerEdited = true; });

    const OkCancel buttons = AddOkCancel(this, layout);
    ButtonOk = buttons.ok;
    ButtonCancel = buttons.cancel;
    if (EditLine) {
        connect(EditLine, &QDoubleSpinBox::valueChanged, this, &TCalibrDlg::lineChanged);
        EditPixel->setReadOnly(true);
        // Fills the pixel box at once from the initial 1000 µm: a 500-pixel line shows 2 µm per
        // pixel.
        lineChanged();
    }
}

void TCalibrDlg::lineChanged()
{
    // A line of zero length gives no quotient, so the box then keeps its starting size.
    if (m_pixelLine && *m_pixelLine > 0.0f)
        EditPixel->setValue(relief::CalibrPixel(*m_pixelLine, static_cast<float>(EditLine->value())));
}

relief::Calibration TCalibrDlg::Result() const
{
    // From a drawn line the pixel size is the library's quotient itself, not the rounded box.
    double perPixel = m_pixelEdited ? EditPixel->value() : m_start.umPerPixel;
    if (m_pixelLine && *m_pixelLine > 0.0f)
        perPixel = relief::CalibrPixel(*m_pixelLine, static_cast<float>(EditLine->value()));
    return {perPixel, m_layerEdited ? EditLayer->value() : m_start.umPerLayer};
}

std::optional<relief::Calibration> AskCalibration(QWidget *parent,
                                                  const std::optional<relief::Calibration> &start,
                                                  std::optional<float> pixelLine)
{
    TCalibrDlg dialog(parent, start, pixelLine);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Result();
}

void StoreCalibration(const QString &file, const QString &defaultFile, const relief::Calibration &calibration)
{
    // The two files are handled independently: a failure on the first is reported and the loop
    // still goes on to the default.
    for (const QString &path : {file, defaultFile}) {
        Failure why;
        if (!path.isEmpty() && !relief::WriteCalibration(path, calibration, &why))
            appmsg::WarnUnsaved(path, why.russian());
    }
}
