// The second step of "Экспорт модели": how many vertices the mesh may have (decimated to that
// budget, or the full resolution of the result).
#pragma once

#include <QDialog>

#include <optional>

class QCheckBox;
class QPushButton;
class QSpinBox;

class TExportDlg : public QDialog
{
    Q_OBJECT
public:
    // `pixels` is the result's size in pixels, the full resolution's vertex count.
    TExportDlg(QWidget *parent, qint64 pixels);
    qint64 Budget() const;

    QSpinBox *EditVertices = nullptr;
    QCheckBox *CheckFull = nullptr;
    QPushButton *ButtonOk = nullptr;
    QPushButton *ButtonCancel = nullptr;

private:
    qint64 m_pixels;
};

// The vertex budget chosen, or nothing when cancelled.
std::optional<qint64> AskVertexBudget(QWidget *parent, qint64 pixels);
