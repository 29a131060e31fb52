// Opening the relief viewer from the main window.
#include "MainWin.h"

void TMainForm::ToolButtonView3DClick() {}
