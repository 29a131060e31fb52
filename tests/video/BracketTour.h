// What the acquisition tours share: the built-in test microscope at 1280 x 960 on the video tab,
// and the focus-series dialog set for a 20-step bracket over the whole focus range.
#pragma once

#include "FocusBracketDialog.h"
#include "FocusTools.h"
#include "MainWin.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"

#include <QComboBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>

inline void ChooseTestMicroscope(TMainForm &form)
{
    form.PageControl->setCurrentWidget(form.TabVideo);
    const int device = form.VideoGrabber1->GetVideoDevices()
                           .split(QLatin1Char('\n'))
                           .indexOf(videograbber::TestCameraName(videograbber::TestProfile::Microscope));
    form.DeviceBox->setCurrentIndex(device);
    emit form.DeviceBox->activated(device);
    const int size = form.VideoSizeBox->findText(QStringLiteral("1280x960"));
    form.VideoSizeBox->setCurrentIndex(size);
    emit form.VideoSizeBox->activated(size);
    form.ComboView->setCurrentIndex(2);
    emit form.ComboView->activated(2);
}

// The dialog, opened beside the main window and set, not started.
inline FocusBracketDialog *TwentyStepBracket(TMainForm &form, int settleFrames)
{
    FocusBracketButton(form)->click();
    FocusBracketDialog *dialog = FocusBracketDialogOf(form);
    dialog->move(990, 0);
    dialog->EditStart->setValue(0);
    dialog->EditEnd->setValue(dialog->EditEnd->maximum());
    dialog->ByCount->setChecked(true);
    dialog->EditSteps->setValue(20);
    dialog->EditSettle->setValue(settleFrames);
    return dialog;
}
