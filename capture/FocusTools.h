// The focus tools of the video tab: the group "Фокус" with "Серия..." (the focus bracket dialog)
// and "Автофокус". Built by the video tab's setup.
#pragma once

class TMainForm;
class FocusBracketDialog;
class QToolButton;

void InstallFocusTools(TMainForm &form);

// The tools' controls on `form`, null before InstallFocusTools.
QToolButton *FocusBracketButton(const TMainForm &form);
QToolButton *AutoFocusButton(const TMainForm &form);
// The bracket dialog once it has been opened, else null.
FocusBracketDialog *FocusBracketDialogOf(const TMainForm &form);
