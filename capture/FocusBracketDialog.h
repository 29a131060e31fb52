// The focus bracket dialog of the video tab: a series of frames from a start to an end focus,
// each merged into the live run as a captured frame is, with a progress bar and "Отмена"; and
// the region and settle time that autofocus uses. Its choices are kept in Config/Bracket.ini.
#pragma once

#include "FocusSeries.h"

#include <QDialog>
#include <QRectF>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TVideoGrabber;

// What the dialog remembers between runs of the program.
struct BracketSettings
{
    bool known = false; // read from a file: otherwise start and end follow the device's range
    int start = 0;
    int end = 0;
    int steps = 10;
    int stepSize = 10;
    bool byStepSize = false;
    int settle = 2;
    QRectF region = CentreThird();

    BracketPlan plan() const;
    // Config/Bracket.ini under `appDir` (the program's folder, with its trailing slash).
    static QString FileIn(const QString &appDir);
    // Missing or unreadable values keep their defaults; the region stays within the frame.
    static BracketSettings Load(const QString &file);
    bool save(const QString &file) const;
};

class FocusBracketDialog : public QDialog
{
    Q_OBJECT
public:
    // Merges one frame into the live run as a captured frame; false when it could not.
    using Merge = FocusBracket::Merge;
    // Makes sure a live run takes the frames (starts one when none is on); false when none can.
    using LiveRun = std::function<bool()>;

    FocusBracketDialog(TVideoGrabber &grabber, const QString &appDir, LiveRun liveRun, Merge merge,
                       QWidget *parent = nullptr);
    ~FocusBracketDialog() override;

    // The series' frames prepared before their merges (FocusBracket::setPrepare).
    void setPrepare(FocusBracket::Prepare prepare) { m_prepare = std::move(prepare); }

    QSpinBox *EditStart = nullptr;
    QSpinBox *EditEnd = nullptr;
    QRadioButton *ByCount = nullptr;
    QSpinBox *EditSteps = nullptr;
    QRadioButton *ByStep = nullptr;
    QSpinBox *EditStepSize = nullptr;
    QSpinBox *EditSettle = nullptr;
    std::array<QSpinBox *, 4> EditRegion{}; // left, top, width, height in percent of the frame
    QLabel *LabelPlan = nullptr;
    QProgressBar *Progress = nullptr;
    QPushButton *ButtonStart = nullptr;
    QPushButton *ButtonCancel = nullptr;
    QPushButton *ButtonClose = nullptr;

    // The choices as the controls show them.
    BracketSettings settings() const;
    bool running() const { return m_bracket && m_bracket->running(); }

signals:
    // A series starts (true) or has ended (false).
    void seriesRunning(bool on);

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void showSettings(const BracketSettings &s);
    void updatePlan();
    void startClicked();
    void bracketFinished(bool complete, const QString &problem);
    void setEditing(bool on);

    TVideoGrabber &m_grabber;
    QString m_file;
    LiveRun m_liveRun;
    Merge m_merge;
    FocusBracket::Prepare m_prepare;
    FocusRange m_range;
    std::unique_ptr<FocusBracket> m_bracket;
    bool m_locked = false; // the choices cannot change while a series runs
};
