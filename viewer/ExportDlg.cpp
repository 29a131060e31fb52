/*
 * Asks how many vertices an exported mesh may have. The spin box holds the limit; ticking full
 * resolution disables it and makes Budget() return the pixel count instead. AskVertexBudget runs
 * the dialog and passes that number on when it is accepted.
 */
#include "ExportDlg.h"

#include "DialogButtons.h"
#include "MeshExport.h"
#include "RussianCount.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

// Raised to at least 4, so that the upper end of the box's range cannot fall below its lower end.
TExportDlg::TExportDlg(QWidget *parent, qint64 pixels)
    : QDialog(parent), m_pixels(std::max<qint64>(pixels, 4))
{
    setWindowTitle(QStringLiteral("Экспорт модели"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    EditVertices = new QSpinBox(this);
    // QSpinBox works in int, so a larger count is capped at 2147483647 here; full resolution still
    // returns the 64-bit m_pixels.
    const int most = static_cast<int>(std::min<qint64>(m_pixels, std::numeric_limits<int>::max()));
    EditVertices->setRange(4, most);
    // Plain digits, as every count the program shows (and as the check box below).
    EditVertices->setGroupSeparatorShown(false);
    EditVertices->setValue(static_cast<int>(std::min<qint64>(relief::kDefaultVertexBudget, most)));
    form->addRow(QStringLiteral("Вершин не более:"), EditVertices);
    const QString noun =
        CountNoun(m_pixels, QStringLiteral("вершина"), QStringLiteral("вершины"), QStringLiteral("вершин"));
    CheckFull = new QCheckBox(QStringLiteral("Полное разрешение (%1 %2)").arg(m_pixels).arg(noun), this);
    form->addRow(CheckFull);
    layout->addLayout(form);
    connect(CheckFull, &QCheckBox::toggled, EditVertices, &QWidget::setDisabled);

    const OkCancel buttons = AddOkCancel(this, layout);
    ButtonOk = buttons.ok;
    ButtonCancel = buttons.cancel;
}

qint64 TExportDlg::Budget() const
{
    return CheckFull->isChecked() ? m_pixels : EditVertices->value();
}

std::optional<qint64> AskVertexBudget(QWidget *parent, qint64 pixels)
{
    TExportDlg dialog(parent, pixels);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Budget();
}
