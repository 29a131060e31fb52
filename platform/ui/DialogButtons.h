// The "ОК" and "Отмена" row of small dialogs (the viewer's, the scanner setup), placed as plain
// buttons at the right (a button box would reorder them by platform).
#pragma once

class QBoxLayout;
class QDialog;
class QPushButton;

struct OkCancel
{
    QPushButton *ok;
    QPushButton *cancel;
};

// Adds the row to `layout`; "ОК" accepts `dialog` and takes Enter, "Отмена" rejects it.
OkCancel AddOkCancel(QDialog *dialog, QBoxLayout *layout);
