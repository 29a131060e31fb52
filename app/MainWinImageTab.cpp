// Image list and view handlers of the main window.
#include "MainWin.h"

void TMainForm::ToolButtonOpenClick() {}
void TMainForm::AddImageFile(const QString &) {}
bool TMainForm::LoadImageFile(const QString &) { return false; }
void TMainForm::ShowImage() {}
void TMainForm::ListBoxImageClick() {}
void TMainForm::ToolButtonDelImageClick() {}
void TMainForm::ToolButtonDelAllImageClick() {}
void TMainForm::ToolButtonSaveAsClick() {}
void TMainForm::ToolButtonPrintClick() {}
void TMainForm::ToolButtonDioPlusClick() {}
void TMainForm::ToolButtonDioNormClick() {}
void TMainForm::ToolButtonDioMinusClick() {}
void TMainForm::ImageMouseDown(const QPoint &) {}
void TMainForm::ImageMouseMove(const QPoint &) {}
void TMainForm::ImageMouseUp() {}
void TMainForm::clearView() {}
void TMainForm::setupImageTab() {}
