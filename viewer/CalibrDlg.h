// The dialog "Калибровка": micrometres per pixel and per focus step of a result. Opened from
// a line of known length drawn on the image, it derives the pixel size from the line's length
// in pixels and the real length typed in, as the measurement library does.
#pragma once

#include "Calibration.h"

#include <QDialog>

#include <optional>

class QDoubleSpinBox;
class QLabel;
class QPushButton;

class TCalibrDlg : public QDialog
{
    Q_OBJECT
public:
    // `start` fills the fields (a default or the result's own calibration); with `pixelLine`
    // (a line's length in pixels) the pixel size follows the real length typed in.
    TCalibrDlg(QWidget *parent, const std::optional<relief::Calibration> &start,
               std::optional<float> pixelLine = std::nullopt);

    relief::Calibration Result() const;

    QDoubleSpinBox *EditPixel = nullptr;
    QDoubleSpinBox *EditLayer = nullptr;
    QDoubleSpinBox *EditLine = nullptr; // the line's real length, with a drawn line only
    QLabel *LabelLine = nullptr;
    QPushButton *ButtonOk = nullptr;
    QPushButton *ButtonCancel = nullptr;

private:
    void lineChanged();
    std::optional<float> m_pixelLine;
    // The sizes the dialog started from, kept whole for a box the user does not edit: the boxes
    // round them to their decimals and range.
    relief::Calibration m_start;
    bool m_pixelEdited = false;
    bool m_layerEdited = false;
};

// Opens the dialog modally; the calibration chosen, or nothing when cancelled.
std::optional<relief::Calibration> AskCalibration(QWidget *parent,
                                                  const std::optional<relief::Calibration> &start,
                                                  std::optional<float> pixelLine = std::nullopt);

// Stores `calibration` as the result's (`file`, when one is named) and as the default for the
// next results (`defaultFile`); a failure is reported with the file's name.
void StoreCalibration(const QString &file, const QString &defaultFile,
                      const relief::Calibration &calibration);
