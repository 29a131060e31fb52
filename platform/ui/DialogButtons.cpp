/*
 * Creates both buttons, lays them out in a row of their own and ties their clicks to the dialog's
 * result.
 */
#include "DialogButtons.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>

OkCancel AddOkCancel(QDialog *dialog, QBoxLayout *layout)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The dialog is the parent and deletes the buttons, so the returned pointers must not outlive
    // it.
    OkCancel buttons{new QPushButton(QStringLiteral("ОК"), dialog),
                     new QPushButton(QStringLiteral("Отмена"), dialog)};
    buttons.ok->setDefault(true);
    row->addWidget(buttons.ok);
    row->addWidget(buttons.cancel);
    layout->addLayout(row);
    QObject::connect(buttons.ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(buttons.cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return buttons;
}
