// Stacking from image files: the main window's file run.
#include "MainWin.h"

void TMainForm::ToolButtonFileRestClick() {}
