/*
 * Lets the user set up a series of shots taken at successive focus positions, shows how many shots
 * the settings give, and runs one series at a time on the grabber. Settings travel from the ini
 * file through Load and showSettings into the boxes, and settings() gathers them back for saving
 * and for the plan that BracketPositions turns into focus positions. Start saves, checks the
 * camera, builds a FocusBracket and locks the boxes; bracketFinished unlocks them. While a series
 * runs, closing the dialog only asks it to cancel.
 */
#include "FocusBracketDialog.h"

#include "Messages.h"
#include "TVideoGrabber.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// These limits bound both the spin boxes and the values read from the file, so a loaded number
// fits its box.
constexpr int kMaxSteps = 500;
constexpr int kMaxSettle = 100;

int percentOf(double fraction)
{
    // Rounded, not cut: 0.29 * 100.0 comes out just under 29 in binary, and a plain cast would
    // show 28 for a saved 29 percent.
    return int(std::lround(fraction * 100.0));
}

} // namespace

BracketPlan BracketSettings::plan() const
{
    BracketPlan p;
    p.start = start;
    p.end = end;
    p.steps = steps;
    // The count is passed on in both modes; a step size of 0 marks the plan as one made by count.
    p.stepSize = byStepSize ? stepSize : 0;
    p.settle = settle;
    return p;
}

QString BracketSettings::FileIn(const QString &appDir)
{
    // Plain concatenation, so appDir has to end with a slash.
    return appDir + QStringLiteral("Config/Bracket.ini");
}

// Any key that is missing or unreadable keeps its default, so a damaged file still gives usable
// settings.
BracketSettings BracketSettings::Load(const QString &file)
{
    BracketSettings s;
    // QSettings reads the file whole: a FIFO in its place would wait for a writer.
    if (!QFileInfo(file).isFile())
        return s;
    const QSettings ini(file, QSettings::IniFormat);
    // A missing or non-numeric value gives the fallback, while a number out of range moves to the
    // nearest limit: Settle=250 becomes 100.
    const auto number = [&](const char *key, int fallback, int lo, int hi) {
        bool ok = false;
        const int v = ini.value(QLatin1String(key)).toInt(&ok);
        return ok ? std::clamp(v, lo, hi) : fallback;
    };
    // The finite check matters because the text "nan" parses as a number and std::clamp would let
    // it through.
    const auto fraction = [&](const char *key, double fallback) {
        bool ok = false;
        const double v = ini.value(QLatin1String(key)).toDouble(&ok);
        return ok && std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : fallback;
    };
    // Both ends must be in the file; otherwise the constructor replaces them with the camera's own
    // range.
    s.known = ini.contains(QStringLiteral("Bracket/Start")) && ini.contains(QStringLiteral("Bracket/End"));
    s.start = number("Bracket/Start", s.start, -1000000, 1000000);
    s.end = number("Bracket/End", s.end, -1000000, 1000000);
    s.steps = number("Bracket/Steps", s.steps, 1, kMaxSteps);
    s.stepSize = number("Bracket/StepSize", s.stepSize, 1, 1000000);
    s.byStepSize = ini.value(QStringLiteral("Bracket/ByStepSize"), s.byStepSize).toBool();
    s.settle = number("Bracket/Settle", s.settle, 0, kMaxSettle);
    const QRectF d = s.region;
    const double left = fraction("AutoFocus/Left", d.left()), top = fraction("AutoFocus/Top", d.top());
    // The region is cut at the frame's right and bottom edges: Left 0.7 with Width 0.5 leaves a
    // width of about 0.3. Left at 1.0 leaves nothing, and the whole default region is kept.
    const double width = std::min(fraction("AutoFocus/Width", d.width()), 1.0 - left);
    const double height = std::min(fraction("AutoFocus/Height", d.height()), 1.0 - top);
    // A region of nothing measures nothing: the default one then.
    if (width > 0.0 && height > 0.0)
        s.region = QRectF(left, top, width, height);
    return s;
}

bool BracketSettings::save(const QString &file) const
{
    // QSettings reads what is there before it writes: only a regular file is written over.
    if (const QFileInfo there(file); there.exists() && !there.isFile())
        return false;
    // The result is not checked here, since a folder that could not be made shows up as a write
    // error in status().
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings ini(file, QSettings::IniFormat);
    ini.setValue(QStringLiteral("Bracket/Start"), start);
    ini.setValue(QStringLiteral("Bracket/End"), end);
    ini.setValue(QStringLiteral("Bracket/Steps"), steps);
    ini.setValue(QStringLiteral("Bracket/StepSize"), stepSize);
    ini.setValue(QStringLiteral("Bracket/ByStepSize"), byStepSize);
    ini.setValue(QStringLiteral("Bracket/Settle"), settle);
    ini.setValue(QStringLiteral("AutoFocus/Left"), region.left());
    ini.setValue(QStringLiteral("AutoFocus/Top"), region.top());
    ini.setValue(QStringLiteral("AutoFocus/Width"), region.width());
    ini.setValue(QStringLiteral("AutoFocus/Height"), region.height());
    // QSettings normally delays writing; without this the status below would not yet tell whether
    // the file was written.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

FocusBracketDialog::FocusBracketDialog(TVideoGrabber &grabber, const QString &appDir, LiveRun liveRun,
                                       Merge merge, QWidget *parent)
    : QDialog(parent), m_grabber(grabber), m_file(BracketSettings::FileIn(appDir)),
      m_liveRun(std::move(liveRun)), m_merge(std::move(merge)), m_range(FocusRange::Of(grabber))
{
    setWindowTitle(QStringLiteral("Серия снимков по фокусу"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    const auto spin = [this](int lo, int hi) {
        auto *box = new QSpinBox(this);
        box->setRange(lo, hi);
        return box;
    };
    EditStart = spin(m_range.min, m_range.max);
    EditEnd = spin(m_range.min, m_range.max);
    // Both radio buttons end up in the same group box, where Qt makes them exclusive: checking one
    // clears the other.
    ByCount = new QRadioButton(QStringLiteral("Число снимков"), this);
    EditSteps = spin(1, kMaxSteps);
    ByStep = new QRadioButton(QStringLiteral("Шаг фокуса"), this);
    // The upper limit is never below one step, even when the camera's range is narrower: a range
    // of 0 to 3 with step 5 gives 5 to 5.
    EditStepSize = spin(m_range.step, std::max(m_range.step, m_range.max - m_range.min));
    EditStepSize->setSingleStep(m_range.step);
    EditSettle = spin(0, kMaxSettle);
    EditSettle->setToolTip(
        QStringLiteral("Сколько кадров пропустить после перемещения фокуса, пока картинка не "
                       "успокоится"));

    auto *series = new QGroupBox(QStringLiteral("Серия"), this);
    auto *grid = new QGridLayout(series);
    grid->addWidget(new QLabel(QStringLiteral("Начальный фокус"), series), 0, 0);
    grid->addWidget(EditStart, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Конечный фокус"), series), 1, 0);
    grid->addWidget(EditEnd, 1, 1);
    grid->addWidget(ByCount, 2, 0);
    grid->addWidget(EditSteps, 2, 1);
    grid->addWidget(ByStep, 3, 0);
    grid->addWidget(EditStepSize, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Выдержка, кадров"), series), 4, 0);
    grid->addWidget(EditSettle, 4, 1);
    LabelPlan = new QLabel(series);
    grid->addWidget(LabelPlan, 5, 0, 1, 2);

    auto *region = new QGroupBox(QStringLiteral("Область автофокуса, % кадра"), this);
    auto *regionGrid = new QGridLayout(region);
    const char *const names[4] = {"Слева", "Сверху", "Ширина", "Высота"};
    for (int i = 0; i < 4; ++i) {
        // Left and top stop at 99 and the sizes start at 1, so at least one percent of the frame
        // remains after settings() trims the region.
        EditRegion[std::size_t(i)] = spin(i < 2 ? 0 : 1, i < 2 ? 99 : 100);
        // Two label and box pairs per row: i = 3 puts its label in row 1, column 2, and its box in
        // column 3.
        regionGrid->addWidget(new QLabel(QString::fromUtf8(names[i]), region), i / 2, (i % 2) * 2);
        regionGrid->addWidget(EditRegion[std::size_t(i)], i / 2, (i % 2) * 2 + 1);
    }

    Progress = new QProgressBar(this);
    Progress->setTextVisible(false);
    ButtonStart = new QPushButton(QStringLiteral("Пуск"), this);
    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonClose = new QPushButton(QStringLiteral("Закрыть"), this);
    ButtonCancel->setEnabled(false);
    // Buttons in a dialog take the Enter key by default; with this off for Close and Cancel, it is
    // left to Start.
    ButtonClose->setAutoDefault(false);
    ButtonCancel->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonStart);
    buttons->addWidget(ButtonCancel);
    buttons->addWidget(ButtonClose);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(series);
    layout->addWidget(region);
    layout->addWidget(Progress);
    layout->addLayout(buttons);

    BracketSettings s = BracketSettings::Load(m_file);
    if (!s.known) {
        s.start = m_range.min;
        s.end = m_range.max;
    }
    // Filled before the signals are connected, so the plan is worked out once at the end and not
    // after each box. A saved focus outside this camera's range is limited by its box.
    showSettings(s);

    for (QSpinBox *box : {EditStart, EditEnd, EditSteps, EditStepSize})
        connect(box, &QSpinBox::valueChanged, this, &FocusBracketDialog::updatePlan);
    for (QRadioButton *radio : {ByCount, ByStep})
        connect(radio, &QRadioButton::toggled, this, &FocusBracketDialog::updatePlan);
    connect(ButtonStart, &QPushButton::clicked, this, &FocusBracketDialog::startClicked);
    connect(ButtonCancel, &QPushButton::clicked, this, [this] {
        if (m_bracket)
            m_bracket->cancel();
    });
    connect(ButtonClose, &QPushButton::clicked, this, &FocusBracketDialog::reject);
    updatePlan();
}

FocusBracketDialog::~FocusBracketDialog() = default;

void FocusBracketDialog::showSettings(const BracketSettings &s)
{
    EditStart->setValue(s.start);
    EditEnd->setValue(s.end);
    EditSteps->setValue(s.steps);
    EditStepSize->setValue(s.stepSize);
    (s.byStepSize ? ByStep : ByCount)->setChecked(true);
    EditSettle->setValue(s.settle);
    const double parts[4] = {s.region.left(), s.region.top(), s.region.width(), s.region.height()};
    // A box also limits what it is given: a width of 0.004 rounds to 0 percent and shows as 1.
    for (int i = 0; i < 4; ++i)
        EditRegion[std::size_t(i)]->setValue(percentOf(parts[i]));
}

BracketSettings FocusBracketDialog::settings() const
{
    BracketSettings s;
    s.known = true;
    s.start = EditStart->value();
    s.end = EditEnd->value();
    s.steps = EditSteps->value();
    s.stepSize = EditStepSize->value();
    s.byStepSize = ByStep->isChecked();
    s.settle = EditSettle->value();
    // Trimmed to the frame as in Load: left 80 with width 50 gives a width of about 0.2, though
    // the box still shows 50.
    const double left = EditRegion[0]->value() / 100.0, top = EditRegion[1]->value() / 100.0;
    s.region = QRectF(left, top, std::min(EditRegion[2]->value() / 100.0, 1.0 - left),
                      std::min(EditRegion[3]->value() / 100.0, 1.0 - top));
    return s;
}

void FocusBracketDialog::updatePlan()
{
    // Only the box of the chosen mode is open for editing, and neither while a series runs.
    EditSteps->setEnabled(ByCount->isChecked() && !m_locked);
    EditStepSize->setEnabled(ByStep->isChecked() && !m_locked);
    const std::vector<int> positions = BracketPositions(settings().plan(), m_range);
    LabelPlan->setText(QStringLiteral("Снимков в серии: %1").arg(positions.size()));
}

void FocusBracketDialog::setEditing(bool on)
{
    for (QWidget *w :
         {static_cast<QWidget *>(EditStart), static_cast<QWidget *>(EditEnd), static_cast<QWidget *>(ByCount),
          static_cast<QWidget *>(ByStep), static_cast<QWidget *>(EditSettle),
          static_cast<QWidget *>(ButtonStart), static_cast<QWidget *>(ButtonClose)})
        w->setEnabled(on);
    // The count and step boxes are left out of these lists because updatePlan decides on them by
    // mode. It reads m_locked, which therefore has to be set before the call.
    for (QSpinBox *box : EditRegion)
        box->setEnabled(on);
    ButtonCancel->setEnabled(!on);
    m_locked = !on;
    updatePlan();
}

void FocusBracketDialog::startClicked()
{
    if (running())
        return;
    // Saved before the camera is checked, so the settings are kept even if the series cannot
    // start. A failed save gives a warning and does not stop the series.
    const BracketSettings s = settings();
    if (!s.save(m_file))
        appmsg::WarnUnsaved(m_file);
    // Read anew, since the camera's focus control may differ from what it was when the dialog
    // opened.
    m_range = FocusRange::Of(m_grabber);
    if (!m_range.available) {
        appmsg::Warn(QStringLiteral("У камеры нет управления фокусом."));
        return;
    }
    // An empty callback counts as a refusal, and either way the start ends without a message.
    if (!m_liveRun || !m_liveRun())
        return;
    std::vector<int> positions = BracketPositions(s.plan(), m_range);
    // The size has to be taken before the positions are moved into the bracket below.
    Progress->setRange(0, int(positions.size()));
    Progress->setValue(0);
    // The preceding bracket is destroyed here, not in bracketFinished, which runs inside that
    // object's own signal. The merge callback is copied so that the next series has it too.
    m_bracket = std::make_unique<FocusBracket>(m_grabber, std::move(positions), s.settle, m_merge, this);
    m_bracket->setPrepare(m_prepare);
    connect(m_bracket.get(), &FocusBracket::progress, Progress, &QProgressBar::setValue);
    connect(m_bracket.get(), &FocusBracket::finished, this, &FocusBracketDialog::bracketFinished);
    // Connected and locked before start(), so that a series ending at once is still reported and
    // its unlocking comes last.
    setEditing(false);
    emit seriesRunning(true);
    m_bracket->start();
}

void FocusBracketDialog::bracketFinished(bool, const QString &problem)
{
    // Unlocking and the signal come before the warning, so neither waits for the message. The
    // success flag is not used: a series that ends without a problem text ends silently.
    setEditing(true);
    emit seriesRunning(false);
    if (!problem.isEmpty())
        appmsg::Warn(problem);
}

void FocusBracketDialog::closeEvent(QCloseEvent *event)
{
    // The series owns the focus until its frame is in: close only once it is over.
    if (running()) {
        m_bracket->cancel();
        // The window stays open after the cancel; the user has to close it again once the series
        // is over.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event); // by way of reject
}

void FocusBracketDialog::reject()
{
    // Checked here as well, because Escape and the Close button arrive without a close event.
    if (running()) {
        m_bracket->cancel();
        return;
    }
    // The dialog closes even if the settings could not be saved; the user is only warned.
    if (!settings().save(m_file))
        appmsg::WarnUnsaved(m_file);
    QDialog::reject();
}
