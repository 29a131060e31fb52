// The file run: dialogs and cancels, progress, layer codes in the relief model, unreadable
// sources, the level limit, re-entry, and agreement with the command-line tool.
#include "ImageTabFixture.h"

#include "FileBytes.h"
#include "HeightFiles.h"
#include "Heights.h"

#include "Calibration.h"
#include "ImageControl.h"
#include "MainWinCalibration.h"
#include "Metods3d.h"
#include "MovingSeries.h"
#include "imgtools.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <new>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBand = 20;

// A 60 x 30 frame, flat grey except a fine checkerboard in band `sharpBand` (columns
// 20*band .. 20*band+19): with zone 5 the pixels in the middle of a band are sharpest in the
// frame whose band it is.
QImage bandFrame(int sharpBand)
{
    QImage frame(3 * kBand, 30, QImage::Format_BGR888);
    frame.fill(QColor(128, 128, 128));
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = sharpBand * kBand; x < (sharpBand + 1) * kBand; ++x) {
            const int v = (x + y) % 2 ? 250 : 5;
            frame.setPixelColor(x, y, QColor(v, v / 2, 255 - v));
        }
    }
    return frame;
}

// A frame with texture everywhere, sharp at a different place in each frame, for comparing the
// run with the tool on less regular data.
QImage textureFrame(int seed)
{
    QImage frame(50, 40, QImage::Format_BGR888);
    quint32 state = 2463534242u + quint32(seed) * 7919u;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const bool sharp = (x / 10 + y / 10 + seed) % 3 == 0;
            const int noise = int(state % 256);
            const int v = sharp ? noise : 100 + noise / 16;
            frame.setPixelColor(x, y, QColor(v, (v * 3) % 256, 255 - v));
        }
    }
    return frame;
}

// The code of the pixel in the middle of band `band` and whether every byte triple is grey.
int bandCode(const QImage &model, int band)
{
    return qBlue(model.pixel(band * kBand + kBand / 2, 15));
}

std::set<int> codes(const QImage &model)
{
    std::set<int> found;
    for (int y = 0; y < model.height(); ++y) {
        for (int x = 0; x < model.width(); ++x) {
            const QRgb p = model.pixel(x, y);
            EXPECT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) << x << "," << y;
            found.insert(qBlue(p));
        }
    }
    return found;
}

class FileRunTest : public ImageTabTest
{
protected:
    // Writes the frames as PNG into the Image folder; returns their paths in order.
    // Frames written in turn in the formats `suffixes` lists.
    QStringList frames(const std::vector<QImage> &images, const QString &stem = QStringLiteral("frame"),
                       const QStringList &suffixes = {QStringLiteral("png")})
    {
        QStringList paths;
        for (std::size_t i = 0; i < images.size(); ++i)
            paths << imageFile(
                QStringLiteral("%1%2.%3").arg(stem).arg(i).arg(suffixes[qsizetype(i) % suffixes.size()]),
                images[i]);
        return paths;
    }
    // Runs the file run with the given result name and source list.
    void run(const QString &result, const QStringList &sources)
    {
        dialogs.saveAnswers = {result};
        dialogs.openAnswers = {lines(sources)};
        form->ToolButtonFileRest->click();
    }
    QString resultPath(const QString &name = QStringLiteral("result.png")) const
    {
        return dir.path() + "/" + name;
    }
    QString modelPath(const QString &name = QStringLiteral("result")) const
    {
        return form->ModelDir + name + QStringLiteral("_model.bmp");
    }
    QImage read(const QString &path)
    {
        QImage image;
        EXPECT_TRUE(LoadImage(path, image)) << path.toStdString();
        return image;
    }
    QStringList modelFiles() const { return QDir(form->ModelDir).entryList(QDir::Files); }
};

} // namespace

TEST_F(FileRunTest, CancellingTheResultDialogChangesNothing)
{
    bool panelShown = false;
    dialogs.whileShown = [&](const DialogCall &) { panelShown = !form->PanelProc->isHidden(); };
    dialogs.saveAnswers = {QString()};
    form->ToolButtonFileRestClick();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("save"));
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("Имя файла восстановления"));
    EXPECT_TRUE(dialogs.calls[0].argument.isEmpty());
    EXPECT_FALSE(panelShown);
    EXPECT_TRUE(form->PanelProc->isHidden());
    EXPECT_TRUE(form->ImageFiles->isEmpty());
}

TEST_F(FileRunTest, CancellingTheSourceDialogShowsThePanelAndWritesNothing)
{
    bool panelShown = false;
    QString caption;
    dialogs.whileShown = [&](const DialogCall &call) {
        if (call.kind == "open") {
            panelShown = !form->PanelProc->isHidden();
            caption = form->LabelProc->text();
        }
    };
    dialogs.saveAnswers = {resultPath()};
    dialogs.openAnswers = {QString()};
    form->ToolButtonFileRestClick();
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].title, QStringLiteral("Исходные изображения"));
    EXPECT_EQ(dialogs.calls[1].argument, form->ImageDir);
    EXPECT_TRUE(panelShown);
    EXPECT_EQ(caption, QStringLiteral("Восстановление из файлов"));
    EXPECT_TRUE(form->PanelProc->isHidden());
    EXPECT_FALSE(QFile::exists(resultPath()));
    EXPECT_TRUE(modelFiles().isEmpty());
    EXPECT_TRUE(form->ImageFiles->isEmpty());
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(FileRunTest, OneImageGivesItselfAndABlackModel)
{
    const QStringList sources = frames({bandFrame(1)});
    std::vector<int> progress;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { progress.push_back(form->Progress->value()); });
    sampler.start(0);
    run(resultPath(), sources);
    sampler.stop();

    EXPECT_EQ(std::set<int>(progress.begin(), progress.end()), std::set<int>({0}));
    EXPECT_TRUE(samePixels(read(resultPath()), bandFrame(1)));
    EXPECT_EQ(codes(read(modelPath())), std::set<int>({0}));
    EXPECT_EQ(read(modelPath()).size(), QSize(60, 30));
}

// A new result is measured as the last one was: it takes the remembered calibration beside its
// model, and without one it stays uncalibrated.
// Memory that runs out during a run (here while the result is saved) ends it with one notice:
// the panel is hidden, nothing is listed or kept, and the next run works.
TEST_F(FileRunTest, OutOfMemoryEndsTheRunWithANotice)
{
    const QStringList sources = frames({bandFrame(0), bandFrame(1)});
    struct FailingSaves
    {
        FailingSaves()
        {
            imgtools::SetBeforeSave([](const QString &) { throw std::bad_alloc(); });
        }
        ~FailingSaves() { imgtools::SetBeforeSave({}); }
    };
    {
        const FailingSaves failing;
        run(resultPath(), sources);
    }
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Недостаточно памяти: восстановление прервано."));
    EXPECT_EQ(messages.shown[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(form->PanelProc->isHidden());
    EXPECT_EQ(form->Progress->value(), 0);
    EXPECT_TRUE(form->ImageFiles->isEmpty());
    EXPECT_FALSE(QFileInfo::exists(resultPath()));

    run(resultPath(), sources);
    EXPECT_TRUE(QFileInfo(resultPath()).isFile());
    EXPECT_EQ(form->ImageFiles->size(), 1);
}

TEST_F(FileRunTest, ANewModelTakesTheRememberedCalibration)
{
    const QString calFile = relief::CalibrationFileName(modelPath());
    run(resultPath(), frames({bandFrame(0), bandFrame(1)}));
    EXPECT_FALSE(QFileInfo::exists(calFile)) << "no default, no calibration";

    const relief::Calibration remembered{2.5, 40.0};
    ASSERT_TRUE(QDir().mkpath(form->AppDir + QStringLiteral("Config")));
    ASSERT_TRUE(relief::WriteCalibration(DefaultCalibrationFile(*form), remembered));
    run(resultPath(), frames({bandFrame(0), bandFrame(1)}));
    EXPECT_EQ(relief::ReadCalibration(calFile), remembered);
}

TEST_F(FileRunTest, ThreeImagesStepTheProgressAndCodeTheirLayers)
{
    showForm();
    const QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2)});
    std::vector<int> progress;
    std::vector<bool> panel;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (progress.empty() || progress.back() != form->Progress->value())
            progress.push_back(form->Progress->value());
        panel.push_back(form->PanelProc->isVisible());
    });
    sampler.start(0);
    run(resultPath(), sources);
    sampler.stop();

    EXPECT_EQ(progress, std::vector<int>({0, 50, 100}));
    EXPECT_EQ(std::set<bool>(panel.begin(), panel.end()), std::set<bool>({true}));
    EXPECT_EQ(form->Progress->value(), 0);
    EXPECT_TRUE(form->PanelProc->isHidden());

    const QImage model = read(modelPath());
    EXPECT_EQ(codes(model), std::set<int>({0, 5, 10}));
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ(bandCode(model, band), 5 * band) << band;
    // Each band's checkerboard comes from its own frame.
    const QImage sharp = read(resultPath());
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ(sharp.pixel(band * kBand + 10, 15), bandFrame(band).pixel(band * kBand + 10, 15)) << band;

    // The result is listed, selected and shown as read back from its file.
    EXPECT_EQ(*form->ImageFiles, QStringList({resultPath()}));
    EXPECT_EQ(form->ListBoxImage->item(0)->text(), QStringLiteral("result.png"));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
    EXPECT_TRUE(samePixels(form->Image->picture(), sharp));
    EXPECT_TRUE(form->ToolButtonDelImage->isEnabled());
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(FileRunTest, ReversedOrderGivesReversedCodes)
{
    const QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2)});
    run(resultPath("forward.png"), sources);
    run(resultPath("reverse.png"), {sources[2], sources[1], sources[0]});
    const QImage forward = read(modelPath("forward"));
    const QImage reverse = read(modelPath("reverse"));
    ASSERT_EQ(forward.size(), reverse.size());
    // Inside the bands (away from the last row and column, which stay layer 0).
    for (int y = 0; y < 29; ++y) {
        for (int x = 0; x < 59; ++x)
            ASSERT_EQ(qBlue(reverse.pixel(x, y)), 10 - qBlue(forward.pixel(x, y))) << x << "," << y;
    }
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ(read(resultPath("reverse.png")).pixel(band * kBand + 10, 15),
                  read(resultPath("forward.png")).pixel(band * kBand + 10, 15));
    EXPECT_EQ(form->ImageFiles->size(), 2);
    EXPECT_EQ(form->ListBoxImage->currentRow(), 1);
}

TEST_F(FileRunTest, WithoutSaveModelNothingGoesToModel3D)
{
    form->SaveModel = false;
    run(resultPath(), frames({bandFrame(0), bandFrame(1)}));
    EXPECT_TRUE(QFile::exists(resultPath()));
    EXPECT_TRUE(modelFiles().isEmpty());
}

// A result made again without its model replaces the picture the earlier model and heights
// described: left behind, they would be drawn as the new result's relief.
TEST_F(FileRunTest, AResultMadeAgainWithoutItsModelTakesTheEarlierModelAway)
{
    run(resultPath(), frames({bandFrame(0), bandFrame(1)}));
    const QString heights = relief::HeightsFileName(resultPath(), form->ModelDir);
    ASSERT_TRUE(QFile::exists(modelPath()));
    ASSERT_TRUE(QFile::exists(heights));
    form->SaveModel = false;
    run(resultPath(), frames({bandFrame(2), bandFrame(3)}, QStringLiteral("other")));
    EXPECT_TRUE(samePixels(LoadModel(resultPath(), form->ModelDir, read(resultPath())), read(resultPath())));
    EXPECT_FALSE(QFile::exists(modelPath()));
    EXPECT_FALSE(QFile::exists(heights));
    EXPECT_TRUE(messages.notices().empty());
}

// A result, model or heights file under the name of one of the frames would replace that frame
// with what was made from it: the run is refused before any frame is read, as focalis-stack does.
TEST_F(FileRunTest, AResultUnderASourcesNameIsRefusedAndTheSourceKept)
{
    const QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2)});
    // The model of "frame1.png" is Model3D/frame1_model.bmp: a frame kept there is hit by it.
    const QString inModels = form->ModelDir + QStringLiteral("frame1_model.bmp");
    writeImage(inModels, bandFrame(1));
    const struct
    {
        QString result;
        QStringList sources;
        QString refused;
    } cases[] = {{sources[1], sources, sources[1]},
                 {resultPath(QStringLiteral("frame1.png")), {sources[0], inModels, sources[2]}, inModels}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result.toStdString());
        messages.shown.clear();
        std::vector<QByteArray> before;
        for (const QString &source : c.sources)
            before.push_back(fileBytes(source));
        run(c.result, c.sources);
        for (std::size_t k = 0; k < before.size(); ++k)
            EXPECT_EQ(fileBytes(c.sources[qsizetype(k)]), before[k]) << k;
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_TRUE(messages.shown[0].text.startsWith(QStringLiteral("Не удалось сохранить файл:\n") +
                                                      c.refused + QLatin1Char('\n')))
            << messages.shown[0].text.toStdString();
        EXPECT_TRUE(form->ImageFiles->isEmpty());
        EXPECT_TRUE(form->PanelProc->isHidden());
    }
    // Without the model a run takes away the earlier model of the result's name: a frame under
    // that name is refused as well.
    form->SaveModel = false;
    const QByteArray kept = fileBytes(inModels);
    messages.shown.clear();
    run(resultPath(QStringLiteral("frame1.png")), {sources[0], inModels, sources[2]});
    EXPECT_EQ(fileBytes(inModels), kept);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].text.startsWith(QStringLiteral("Не удалось сохранить файл:\n") + inModels));
    EXPECT_TRUE(form->ImageFiles->isEmpty());
}

struct UnreadableCase
{
    const char *name;
    int badPosition;           // the source at this position cannot be read
    std::vector<int> expected; // the code of each band's middle
    friend void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.name; }
};

class UnreadableSourceTest : public FileRunTest, public testing::WithParamInterface<UnreadableCase>
{
};

TEST_P(UnreadableSourceTest, IsSkippedReportedOnceAndLeavesTheOthersTheirPositions)
{
    const UnreadableCase &c = GetParam();
    QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2)});
    sources[c.badPosition] = form->ImageDir + QStringLiteral("missing.png");
    run(resultPath(), sources);

    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text,
              QStringLiteral("Не удалось прочитать файлы:\n") + sources[c.badPosition]);
    EXPECT_EQ(messages.shown[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_EQ(messages.shown[0].icon, QMessageBox::Warning);
    const QImage model = read(modelPath());
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ(bandCode(model, band), c.expected[band]) << band;
    std::set<int> expectedCodes(c.expected.begin(), c.expected.end());
    if (c.badPosition > 0)
        expectedCodes.insert(0); // the last row and column keep the first layer
    else
        expectedCodes.insert(5); // the stack began at position 1: its start is layer 1
    EXPECT_EQ(codes(model), expectedCodes);
    EXPECT_EQ(*form->ImageFiles, QStringList({resultPath()}));
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableSourceTest,
                         testing::Values(UnreadableCase{"Middle", 1, {0, 0, 10}},
                                         UnreadableCase{"First", 0, {5, 5, 10}},
                                         UnreadableCase{"Last", 2, {0, 5, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileRunTest, NoReadableSourceWritesAndListsNothing)
{
    const QStringList sources{form->ImageDir + "a.png", form->ImageDir + "b.png"};
    run(resultPath(), sources);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Не удалось прочитать файлы:\n") + sources.join('\n'));
    EXPECT_FALSE(QFile::exists(resultPath()));
    EXPECT_TRUE(modelFiles().isEmpty());
    EXPECT_TRUE(form->ImageFiles->isEmpty());
    EXPECT_TRUE(form->PanelProc->isHidden());
}

struct RefusedNameCase
{
    const char *name;
    // Prepares the case in the test's folder and the program's folders; returns the result
    // name to type and sets the refused name (the result's or the model's) and a part of the
    // reason the message must give.
    std::function<QString(const QString &dir, const TMainForm &form, QString &refused, QString &reason)>
        prepare;
    friend void PrintTo(const RefusedNameCase &c, std::ostream *os) { *os << c.name; }
};

class RefusedNameTest : public FileRunTest, public testing::WithParamInterface<RefusedNameCase>
{
};

TEST_P(RefusedNameTest, IsRefusedWithItsReasonBeforeAnyFrameIsRead)
{
    QString refused, reason;
    const QString result = GetParam().prepare(dir.path(), *form, refused, reason);
    ASSERT_FALSE(refused.isEmpty());
    const QStringList sources = frames({bandFrame(0), bandFrame(1)});
    bool panelShown = false;
    dialogs.whileShown = [&](const DialogCall &) { panelShown = panelShown || !form->PanelProc->isHidden(); };
    run(result, sources);

    // Only the result's dialog was shown: no source was asked for, so none was read.
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_FALSE(panelShown);
    ASSERT_EQ(messages.shown.size(), 1u);
    const QString prefix = QStringLiteral("Не удалось сохранить файл:\n") + refused + QLatin1Char('\n');
    EXPECT_TRUE(messages.shown[0].text.startsWith(prefix)) << messages.shown[0].text.toStdString();
    EXPECT_TRUE(messages.shown[0].text.mid(prefix.size()).contains(reason))
        << messages.shown[0].text.toStdString();
    EXPECT_FALSE(QFileInfo(result).isFile());
    EXPECT_TRUE(form->ImageFiles->isEmpty());
    EXPECT_TRUE(form->PanelProc->isHidden());
}

static QString readOnlyFolder(const QString &dir)
{
    // Root ignores the mode bits; sysfs refuses new files to everyone.
    if (geteuid() == 0)
        return QStringLiteral("/sys");
    const QString folder = dir + QStringLiteral("/locked");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return folder;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedNameTest,
    testing::Values(
        RefusedNameCase{"UnwritableFormat",
                        [](const QString &dir, const TMainForm &, QString &refused, QString &reason) {
                            refused = dir + "/result.gif";
                            reason = "gif";
                            return refused;
                        }},
        RefusedNameCase{"MissingFolder",
                        [](const QString &dir, const TMainForm &, QString &refused, QString &reason) {
                            refused = dir + "/no/such/folder/result.png";
                            reason = dir + "/no/such/folder";
                            return refused;
                        }},
        RefusedNameCase{"NameOfAFolder",
                        [](const QString &dir, const TMainForm &, QString &refused, QString &reason) {
                            refused = dir + "/result.png";
                            QDir().mkpath(refused);
                            reason = QStringLiteral("папк");
                            return refused;
                        }},
        RefusedNameCase{"ReadOnlyFolder",
                        [](const QString &dir, const TMainForm &, QString &refused, QString &reason) {
                            reason = readOnlyFolder(dir);
                            refused = reason + "/result.png";
                            return refused;
                        }},
        // A FIFO under the result's name: a save would refuse it after the whole run.
        RefusedNameCase{"ResultIsAFifo",
                        [](const QString &dir, const TMainForm &, QString &refused, QString &reason) {
                            refused = dir + "/result.png";
                            ::mkfifo(QFile::encodeName(refused).constData(), 0600);
                            reason = QStringLiteral("Это не обычный файл");
                            return refused;
                        }},
        RefusedNameCase{"ModelFolderGone",
                        [](const QString &dir, const TMainForm &form, QString &refused, QString &reason) {
                            QDir(form.ModelDir).removeRecursively();
                            refused = form.ModelDir + "result_model.bmp";
                            reason = QFileInfo(form.ModelDir + "x").absolutePath();
                            return dir + "/result.png";
                        }}),
    [](const auto &info) { return std::string(info.param.name); });

// The "Прервать" button beside the progress bar, found as the user finds it.
static QPushButton *abortButton(const TMainForm &form)
{
    for (QPushButton *button : form.PanelProc->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Прервать"))
            return button;
    }
    return nullptr;
}

class FileRunAbortTest : public FileRunTest
{
protected:
    // Runs four sources (the third unreadable) with one image listed beforehand; `press` runs
    // once, while the events are pumped after the first frame.
    void runAndInterrupt(const std::function<void()> &press)
    {
        showForm();
        dialogs.openAnswers = {imageFile("keep.png", solidImage(40, 30, Qt::blue))};
        form->ToolButtonOpenClick();
        QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2), bandFrame(0)});
        sources[2] = form->ImageDir + QStringLiteral("missing.png");

        QTimer pressing;
        pressing.setSingleShot(true);
        QObject::connect(&pressing, &QTimer::timeout, [&] {
            const QCursor *cursor = QApplication::overrideCursor();
            busyWhileMerging = cursor && cursor->shape() == Qt::WaitCursor;
            press();
        });
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { progress.insert(form->Progress->value()); });
        pressing.start(0);
        sampler.start(0);
        run(resultPath(), sources);
        sampler.stop();
    }

    void expectNothingChanged()
    {
        EXPECT_TRUE(busyWhileMerging);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // The first frame's step only: the run stopped before the second frame.
        EXPECT_EQ(progress, std::set<int>({0}));
        EXPECT_FALSE(QFile::exists(resultPath()));
        EXPECT_TRUE(modelFiles().isEmpty());
        EXPECT_EQ(*form->ImageFiles, QStringList({form->ImageDir + "keep.png"}));
        EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
        EXPECT_TRUE(samePixels(form->Image->picture(), solidImage(40, 30, Qt::blue)));
        EXPECT_TRUE(form->PanelProc->isHidden());
        EXPECT_TRUE(messages.shown.empty());
    }

    bool busyWhileMerging = false;
    std::set<int> progress;
};

TEST_F(FileRunAbortTest, TheAbortButtonEndsTheRunAfterTheCurrentFrame)
{
    runAndInterrupt([&] {
        QPushButton *button = abortButton(*form);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
    });
    expectNothingChanged();
}

// Keys need the active window: this suite runs alone (see CMakeLists.txt).
class FileRunShortcutTest : public FileRunAbortTest
{
};

TEST_F(FileRunShortcutTest, EscapeEndsTheRunAfterTheCurrentFrame)
{
    runAndInterrupt([&] {
        form->activateWindow();
        QApplication::setActiveWindow(form.get());
        QTest::keyClick(form.get(), Qt::Key_Escape);
    });
    expectNothingChanged();
}

TEST_F(FileRunAbortTest, ARunAfterAnInterruptedOneRunsToTheEnd)
{
    runAndInterrupt([&] {
        ASSERT_NE(abortButton(*form), nullptr);
        QTest::mouseClick(abortButton(*form), Qt::LeftButton);
    });
    ASSERT_FALSE(QFile::exists(resultPath()));
    run(resultPath(), frames({bandFrame(0), bandFrame(1)}));
    EXPECT_TRUE(QFile::exists(resultPath()));
    EXPECT_EQ(form->ImageFiles->size(), 2);
}

TEST_F(FileRunTest, LayersFrom52OnShareTheTopLevelWithOneNotice)
{
    // 54 flat frames; only the last, at position 53, is sharp.
    std::vector<QImage> images(54, solidImage(12, 10, QColor(90, 90, 90)));
    images.back() = bandFrame(0).copy(0, 0, 12, 10);
    run(resultPath(), frames(images));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text,
              QStringLiteral(
                  "Рельеф различает не более 52 уровней: слои, начиная с 52-го, получают верхний уровень."));
    const QImage model = read(modelPath());
    EXPECT_EQ(qBlue(model.pixel(5, 5)), 255);
}

TEST_F(FileRunTest, ASecondClickWhileRunningIsIgnoredAndTheWindowStays)
{
    showForm();
    const QStringList sources = frames({bandFrame(0), bandFrame(1), bandFrame(2)});
    int nestedCalls = -1;
    bool closed = true;
    QTimer inside;
    inside.setSingleShot(true);
    QObject::connect(&inside, &QTimer::timeout, [&] {
        const std::size_t before = dialogs.calls.size();
        form->ToolButtonFileRestClick();
        nestedCalls = int(dialogs.calls.size() - before);
        closed = form->close();
    });
    inside.start(0);
    run(resultPath(), sources);

    EXPECT_EQ(nestedCalls, 0);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->ImageFiles->size(), 1);
    // Once over, the run can be started again.
    run(resultPath("again.png"), sources);
    EXPECT_EQ(form->ImageFiles->size(), 2);
}

#ifdef FOCALIS_STACK
struct ToolCase
{
    const char *name;
    int zone;
    int frames;
    QStringList suffixes;
    friend void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }
};

class AgreesWithToolTest : public FileRunTest, public testing::WithParamInterface<ToolCase>
{
};

TEST_P(AgreesWithToolTest, SharpImageAndModelAreBitIdentical)
{
    const int zone = GetParam().zone;
    std::vector<QImage> images;
    for (int k = 0; k < GetParam().frames; ++k)
        images.push_back(textureFrame(k));
    const QStringList sources = frames(images, QStringLiteral("frame"), GetParam().suffixes);
    form->ZoneSize = zone;
    run(resultPath("ui.png"), sources);
    ASSERT_TRUE(messages.shown.empty());

    const QString toolSharp = dir.path() + "/tool.png";
    const QString toolModel = dir.path() + "/tool_model.bmp";
    const QString toolHeights = dir.path() + "/tool_heights.gsf";
    QProcess tool;
    tool.start(QStringLiteral(FOCALIS_STACK), QStringList{"-o", toolSharp, "-m", toolModel, "-z",
                                                          QString::number(zone), "--heights", toolHeights} +
                                                  sources);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

    const QImage uiSharp = read(resultPath("ui.png"));
    const QImage uiModel = read(modelPath("ui"));
    EXPECT_TRUE(samePixels(uiSharp, read(toolSharp)));
    EXPECT_TRUE(samePixels(uiModel, read(toolModel)));
    EXPECT_EQ(readFileBytes(modelPath("ui")), readFileBytes(toolModel)) << "the same height map file";
    // The heights between layers beside the model, as the tool gives them.
    Failure why;
    const auto uiHeights =
        metrology::ReadGsf(relief::HeightsFileName(resultPath("ui.png"), form->ModelDir), &why);
    ASSERT_TRUE(uiHeights) << why.english().toStdString();
    const auto tooled = metrology::ReadGsf(toolHeights, &why);
    ASSERT_TRUE(tooled) << why.english().toStdString();
    EXPECT_EQ(uiHeights->width, uiSharp.width());
    EXPECT_EQ(uiHeights->z, tooled->z);
    // The run did merge: more than one layer holds pixels.
    EXPECT_GT(codes(uiModel).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, AgreesWithToolTest,
                         testing::Values(ToolCase{"Zone1", 1, 4, {"png"}}, ToolCase{"Zone5", 5, 4, {"png"}},
                                         ToolCase{"MixedFormats", 5, 9, {"jpg", "bmp", "png"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A breathing, drifting series with a flat frame at position 2, which cannot be aligned.
TEST_F(FileRunTest, AlignedRunAgreesWithTheToolAndNamesTheFrameItCannotAlign)
{
    const sampleseries::MovingSeries series(160, 120, 4, 6, sampleseries::SeriesMotion{0.01, 1.5, 1.0});
    std::vector<QImage> images;
    for (int k = 0; k < 4; ++k)
        images.push_back(k == 2 ? solidImage(160, 120, QColor(90, 90, 90)) : series.renderFrame(k));
    const QStringList sources = frames(images, QStringLiteral("moving"));
    form->AlignFrames = true;
    run(resultPath("aligned.png"), sources);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(messages.shown[0].text,
              QStringLiteral("Не удалось выровнять кадры, они сложены без выравнивания:\n") + sources[2]);

    const QString toolSharp = dir.path() + "/tool.png";
    const QString toolModel = dir.path() + "/tool_model.bmp";
    QProcess tool;
    // The program's file run takes the tool's aligned path with the tool's defaults.
    tool.start(QStringLiteral(FOCALIS_STACK),
               QStringList{"--align", "-o", toolSharp, "-m", toolModel} + sources);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_TRUE(samePixels(read(resultPath("aligned.png")), read(toolSharp)));
    EXPECT_TRUE(samePixels(read(modelPath("aligned")), read(toolModel)));

    form->AlignFrames = false;
    run(resultPath("plain.png"), sources);
    EXPECT_EQ(messages.shown.size(), 1u) << "no alignment, nothing to report";
    EXPECT_FALSE(samePixels(read(resultPath("plain.png")), read(toolSharp)));
}
#endif

#ifdef FOCALIS_STACK
// The aligned run's geometry from the settings: the first frame as the reference and the field
// every frame covers give the tool's --reference 0 --crop result, smaller than the frames; the
// defaults give the reference's size.
TEST_F(FileRunTest, AlignedRunTakesTheReferenceAndFieldOfTheSettings)
{
    const sampleseries::MovingSeries series(160, 120, 4, 6, sampleseries::SeriesMotion{0.01, 1.5, 1.0});
    std::vector<QImage> images;
    for (int k = 0; k < 4; ++k)
        images.push_back(series.renderFrame(k));
    const QStringList sources = frames(images, QStringLiteral("moving"));
    form->AlignFrames = true;
    form->AlignLayout.reference = 0;
    form->AlignLayout.crop = true;
    run(resultPath("cropped.png"), sources);
    EXPECT_TRUE(messages.shown.empty());

    const QString toolSharp = dir.path() + "/tool.png";
    const QString toolModel = dir.path() + "/tool_model.bmp";
    QProcess tool;
    tool.start(QStringLiteral(FOCALIS_STACK),
               QStringList{"--align", "--reference", "0", "--crop", "-o", toolSharp, "-m", toolModel} +
                   sources);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    const QImage cropped = read(resultPath("cropped.png"));
    EXPECT_TRUE(samePixels(cropped, read(toolSharp)));
    EXPECT_TRUE(samePixels(read(modelPath("cropped")), read(toolModel)));
    EXPECT_LT(cropped.width(), 160);
    EXPECT_LT(cropped.height(), 120);

    form->AlignLayout = AlignSettings();
    run(resultPath("kept.png"), sources);
    EXPECT_EQ(read(resultPath("kept.png")).size(), QSize(160, 120));
}
#endif
