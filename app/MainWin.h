// The main window: working folders, the open-images list and view, the stacking settings and
// the enabling state of the tool bar. Its handlers are defined in the files of the subsystems
// that own them (app/, stacking/, viewer/, capture/).
#pragma once

#include "BlendMode.h"
#include "FrameAligner.h" // AlignSettings
#include "TVideoGrabber.h"

#include <QImage>
#include <QMainWindow>
#include <QPoint>
#include <QStringList>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QToolBar;
class QToolButton;
class QAction;
class QFrame;
class QPushButton;
class TImage;
struct PlastStruct;
class StackRun;
class AheadAlignment;
class ContinuousStack;

// The operating system's version (major, minor) as IsWindowsXP asks for it; false when the
// system gives no Windows version. Replaceable so that both answers can be exercised anywhere;
// nullptr restores the real query.
using OsVersionQuery = bool (*)(int &major, int &minor);
void SetOsVersionQuery(OsVersionQuery query);

class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    // `exePath` is the program's own file; the working folders are created beside it.
    explicit TMainForm(const QString &exePath = QString(), QWidget *parent = nullptr);
    ~TMainForm() override;

    // Fields, in the order the window declares them.
    std::uint16_t ScanNumber = 0;
    bool Panning = false;
    QPoint PanOrigin{0, 0};
    std::unique_ptr<QStringList> ImageFiles;
    std::unique_ptr<QImage> CurrentBmp;
    std::unique_ptr<QImage> RestBmp;
    PlastStruct *RestPlast = nullptr; // the live run's stack: its merge's, null until the first frame
    std::int32_t LayerCount = 0;
    float Zoom = 1.0f;
    bool StackIdle = true;
    float ViewScale = 100.0f;
    float SaveScale = 100.0f;
    QString AppDir;
    QString ImageDir;
    QString ModelDir;
    QString ScanFile;
    QString CaptureFile;
    std::int32_t CaptureNumber = 0;
    QString Set3DFile;
    std::int32_t ZoneSize = 5;
    bool SaveModel = true;
    // The settings record's three reserved bytes, written back as read.
    std::array<std::uint8_t, 3> Set3DReserved{0, 0, 0};
    // Lay each frame onto the first before merging it (file and live runs); kept in
    // Config/Align.cfg beside the executable, read and written with the settings record.
    bool AlignFrames = false;
    // The aligned file run's reference frame and field; Config/AlignLayout.cfg, read and written
    // with the record. The live run lays its frames onto the first as they come.
    AlignSettings AlignLayout;
    // How the runs make the sharp image; Config/Blend.cfg, read and written with the record.
    BlendMode Blend = BlendMode::Layer;
    bool XPToggle = false;

    // Operations used across the program.
    void UpdateControls();
    void AddImageFile(const QString &fileName);
    bool LoadImageFile(const QString &fileName);
    void ShowImage();
    void LoadSet3D();
    void SaveSet3D();
    static bool IsWindowsXP();

    // Event handlers.
    void FormCreate();
    void FormShow();
    void FormResize();
    bool FormCloseQuery();
    void FormClose();
    void PageControlChange();
    void ToolButtonCloseClick();
    void ToolButtonOpenClick();
    void ToolButtonFileRestClick();
    void ToolButtonTWAINClick();
    void SetTWAINClick();
    void SaveScanAsClick();
    void AutoNumClick();
    void ToolButtonDelImageClick();
    void ToolButtonDelAllImageClick();
    void ToolButtonSaveAsClick();
    void ToolButtonPrintClick();
    void ToolButtonView3DClick();
    void ToolButtonDioPlusClick();
    void ToolButtonDioNormClick();
    void ToolButtonDioMinusClick();
    void ToolButton2Click();
    void AboutButtonClick();
    // Video tab: frame capture and live stacking (capture/, stacking/).
    void ToolButtonCupClick();
    // The video component's frame-captured event; only a bitmap capture is handled.
    void VideoGrabber1FrameCaptureCompleted(TVideoGrabber *Sender, void *FrameBitmap,
                                            std::int32_t BitmapWidth, std::int32_t BitmapHeight,
                                            std::uint32_t FrameNumber, std::int64_t FrameTime,
                                            TFrameCaptureDest DestType, const QString &FileName, bool Success,
                                            std::int32_t FrameId);
    void FileButton1Click();
    void ToolButtonRestClick();
    // Takes the live run's last merged layer back (Ctrl+Z): the sharp image and model before it
    // are restored, saved and shown again. One layer can be taken back after each merge.
    void ToolButtonUndoClick();
    // Starts or stops continuous stacking, as ToolButtonStream says: while it is down every frame
    // of the stream is merged as it arrives and the sharp image shown; the result is saved once,
    // at the stop.
    void ToolButtonStreamClick();
    void SetVideoControls(bool value);
    // Merges one captured frame (24-bit, scaled by SaveScale) into the live run.
    void StackFrame(const QImage &frame);
    // While held, the live run's frames after its first are merged and shown, and their results
    // written once, when the hold ends or the run does: a focus series writes its result once.
    void HoldLiveSaves(bool hold);
    // Begins aligning a frame as delivered (before its SaveScale) for its merge into the live run,
    // on the alignment's own thread; `ready` is called there once it is done. False, with nothing
    // begun, when the live run does not align or has no frame yet (its first frame is the
    // reference).
    bool BeginLiveAlignment(const QImage &delivered, std::function<void()> ready);
    void ListBoxImageClick();
    void ImageMouseDown(const QPoint &pos);
    void ImageMouseMove(const QPoint &pos);
    void ImageMouseUp();

    // "Видео" tab (capture/MainWinVideo.cpp).
    void VideoGrabber1VideoDeviceSelected();
    void DeviceBoxChange();
    void VideoStandBoxChange();
    void CrossBoxChange();
    void VideoSizeBoxChange();
    void ComboViewChange();
    void ComboSaveChange();
    void DeviceBtnClick();
    void MenuDevSetupClick();
    void MenuStreamSetupClick();
    void CrossDialogClick();
    void CentreVideo();

    // Controls, named as the window's layout names them.
    QToolBar *ToolBar = nullptr;
    QToolButton *ToolButtonOpen = nullptr;
    QToolButton *ToolButtonFileRest = nullptr;
    QToolButton *ToolButtonTWAIN = nullptr;
    QToolButton *ToolButtonDelImage = nullptr;
    QToolButton *ToolButtonDelAllImage = nullptr;
    QToolButton *ToolButtonSaveAs = nullptr;
    QToolButton *ToolButtonPrint = nullptr;
    QToolButton *ToolButtonView3D = nullptr;
    QToolButton *ToolButtonDioPlus = nullptr;
    QToolButton *ToolButtonDioNorm = nullptr;
    QToolButton *ToolButtonDioMinus = nullptr;
    QToolButton *ToolButton2 = nullptr;
    QToolButton *AboutButton = nullptr;
    QToolButton *ToolButtonClose = nullptr;
    QMenu *ScanMenu = nullptr;
    QAction *SetTWAIN = nullptr;
    QAction *SaveScanAs = nullptr;
    QAction *AutoNum = nullptr;

    QTabWidget *PageControl = nullptr;
    QWidget *TabVideo = nullptr;
    QWidget *TabImage = nullptr;

    // "Видео" tab.
    QFrame *Panel1 = nullptr;
    QGroupBox *GroupBox3 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    QComboBox *DeviceBox = nullptr;
    QComboBox *VideoSizeBox = nullptr;
    QComboBox *CrossBox = nullptr;
    QComboBox *VideoStandBox = nullptr;
    QToolButton *DeviceBtn = nullptr;
    QComboBox *ComboView = nullptr;
    QComboBox *ComboSave = nullptr;
    QToolBar *ToolBar2 = nullptr;
    QFrame *Panel2 = nullptr;
    QToolButton *ToolButtonRest = nullptr;
    QToolButton *ToolButtonCup = nullptr;
    QToolButton *ToolButtonUndo = nullptr;
    // "Стекинг в реальном времени": check-style, continuous stacking of the stream.
    QToolButton *ToolButtonStream = nullptr;
    // The number of layers merged in the live run, shown while it runs.
    QLabel *LabelLayers = nullptr;
    QToolButton *FileButton1 = nullptr;
    QLabel *FileLabel = nullptr;
    QCheckBox *CheckAutoNum = nullptr;
    QLabel *LabelWork = nullptr;
    QScrollArea *ScrollVideo = nullptr;
    TVideoGrabber *VideoGrabber1 = nullptr;
    QMenu *PopupMenuVideo = nullptr;
    QAction *MenuDevSetup = nullptr;
    QAction *MenuStreamSetup = nullptr;
    QAction *CrossDialog = nullptr;

    // "Изображение" tab.
    QWidget *PanelList = nullptr;
    QListWidget *ListBoxImage = nullptr;
    QFrame *PanelInfo = nullptr;
    QFrame *PanelProp = nullptr;
    QLabel *LabelIm = nullptr;
    QLabel *LabelDiop = nullptr;
    QFrame *PanelProc = nullptr;
    QLabel *LabelProc = nullptr;
    QProgressBar *Progress = nullptr;
    // "Прервать" beside the progress bar (Esc too): a run ends after its current frame.
    QPushButton *ButtonAbort = nullptr;
    QSplitter *Splitter1 = nullptr;
    QScrollArea *ImageBox = nullptr;
    TImage *Image = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildToolBar();
    void buildVideoTab();
    void buildImageTab();
    void connectHandlers();
    // The video window, its menu and the video tab's handlers (capture/MainWinVideo.cpp).
    void setupVideoTab();
    // Shortcuts, dropping files on the list and other wiring of the image tab.
    void setupImageTab();
    void clearView();

    // Refills the input and standard boxes from the component (another input may bring other
    // standards); during a live run they stay disabled.
    void fillInputBoxes();
    // Saves a delivered frame as the next capture file and lists it.
    void saveCapturedFrame(const QImage &frameBitmap);
    // Live stacking (stacking/MainWinLive.cpp): starts or ends the run as ToolButtonRest says.
    void applyRestButton();
    // Merges RestBmp (aligned when AlignFrames was on at the run's first frame) and saves the
    // results; false when the frame could not be aligned and was merged as it is. Sets
    // `levelsPassed` when the frame is the run's first to share the relief's top level.
    bool mergeLiveFrame(const QString &modelName, bool &levelsPassed);
    // The live run's question before discarding its layers; false keeps the run going.
    bool confirmLiveEnd();
    // The file the live run saves its sharp image under: CaptureFile, or, when an earlier result
    // lies there and the user keeps it, the next free numbered name. Asked at the run's first
    // frame; empty when the frame is not to be merged.
    QString chooseLiveResultFile();
    // The layer count and the undo button follow the run.
    void updateLiveControls();
    // Continuous stacking (stacking/MainWinContinuous.cpp).
    void startStream();
    // What the user is told when a stream without a focus control has used up the relief's levels.
    static QString StreamLevelsUsedUp();
    void stopStream();
    // Hands the frame just shown to the merge; the newest sharp image is shown once merged.
    void streamFrameShown();
    void showStreamResult();
    // The stream's count beside the controls: frames merged, layers, frames skipped.
    void showStreamCount(int merged);
    // The capture key acts as ToolButtonCup where that button could be pressed.
    void captureKeyPressed();
    // What the user set that outlasts a run: the scanner's settings, the capture template and
    // the dialogs' last folders (Config/Focalis3D.ini).
    void loadUserSettings();
    void saveUserSettings();
    // Saves one result of a stacking run (stacking/MainWinStacking.cpp); false, after a warning
    // with the reason, when it cannot be written.
    bool saveRunResult(const QString &name, const QImage &image);

    // Image list helpers (app/MainWinImageTab.cpp).
    // Lists the readable files of `paths` in order and shows the last of them, as the open
    // button does with the dialog's lines; each unreadable file is reported and left out.
    void openImageFiles(const QStringList &paths);
    // Removes list entry `index` from both lists and selects the entry before it (or entry 0).
    void removeEntry(int index);
    void selectEntry(int index);
    // Loads and shows the selected entry; an entry whose file cannot be read any more is
    // reported and closed, and the next selected one is tried.
    void showSelectedEntry();
    // Makes the current entry the one highlighted entry.
    void keepCurrentSelected();

    // Marks a run that pumps events (a file run, a scan, a live frame's merge) for as long as it
    // lives. Runs nest (a live frame delivered inside another frame's pump): the window is busy
    // until the last one ends, and the commands that start a run follow that state.
    class RunBusy
    {
    public:
        explicit RunBusy(TMainForm &form);
        ~RunBusy();
        RunBusy(const RunBusy &) = delete;
        RunBusy &operator=(const RunBusy &) = delete;

    private:
        TMainForm &m_form;
    };
    // While a run pumps events, closing must wait for it and no other run may start.
    bool runBusy() const { return m_runsBusy > 0; }

    QString m_exePath;
    bool m_shown = false;
    bool m_closed = false;
    int m_runsBusy = 0;
    // Set by "Прервать" or Esc while a run pumps events; the run stops at its next check.
    bool m_runAbort = false;
    // True while a live frame is merged; a ToolButtonRest click meanwhile waits for the frame.
    bool m_liveMerging = false;
    bool m_restClickPending = false;
    // Frames of the live run not merged yet, in the order they were captured: one delivered
    // while an earlier one waits in the event pump queues behind it.
    std::deque<QImage> m_liveFrames;
    // True while the queued frames are merged; a frame delivered meanwhile (a message box of the
    // merge pumps events) is merged by that same pass.
    bool m_liveDraining = false;
    // The live run has listed CaptureFile; the frame size notice was shown in this run.
    bool m_liveListed = false;
    bool m_liveSizeNoticed = false;
    // The live run's merge, from its first frame on (aligning each frame onto the one before
    // when AlignFrames was on then); it owns RestPlast.
    std::unique_ptr<StackRun> m_liveRun;
    // The live run's alignment, when it aligns: begun ahead of the merge for a focus series.
    std::shared_ptr<AheadAlignment> m_liveAhead;
    // The live run's result file, chosen at its first frame (chooseLiveResultFile).
    QString m_liveResultFile;
    // The continuous run's merge while ToolButtonStream is down, its result file (chosen at
    // the start) and its tie to the grabber's frames.
    std::unique_ptr<ContinuousStack> m_stream;
    QString m_streamResultFile;
    QMetaObject::Connection m_streamFrames;
    // HoldLiveSaves: frames merged while held whose results are not written yet.
    bool m_liveSavesHeld = false;
    bool m_liveSavePending = false;
    void writeHeldLiveResults();
    // The list's current row when the mouse was last pressed on it.
    int m_rowAtPress = -1;
    // The view's reduction of CurrentBmp below zoom 1, and the bitmap's cache key it was made of.
    QImage m_reduced;
    qint64 m_reducedFrom = 0;
};

// The program's main window, created first at start-up.
extern TMainForm *MainForm;
