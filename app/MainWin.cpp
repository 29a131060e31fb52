/*
 * Builds the main window in code, a toolbar above a video tab and an image tab, and ties its life
 * to the work folder and the stored settings. The constructor makes and connects the widgets, then
 * FormCreate prepares folders and loads settings; FormShow follows at the first show and FormClose
 * at an accepted close. UpdateControls derives what the user may press from the current tab, the
 * image list, StackIdle, m_stream and the count kept by RunBusy, so it has to run again after a
 * change to one of them.
 */
#include "MainWin.h"

#include "AboutForm3D.h"
#include "AheadAlignment.h"
#include "ContinuousStack.h"
#include "Dllbmp.h"
#include "FrameCapture.h"
#include "Glyphs.h"
#include "ImageControl.h"
#include "MainWinCalibration.h"
#include "Messages.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TVideoGrabber.h"
#include "UserSettings.h"
#include "WorkFolder.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#ifdef _WIN32
#include <windows.h>
#endif

TMainForm *MainForm = nullptr;

namespace {

// The bar is the button's parent and so owns it; the returned pointer is for connecting and
// enabling only. The size is fixed here, and a caller that needs a wider button sets it again
// afterwards.
QToolButton *addToolButton(QToolBar *bar, int glyph, const QString &hint)
{
    auto *button = new QToolButton(bar);
    button->setIcon(glyphs::MainGlyph(glyph));
    button->setIconSize(QSize(32, 32));
    button->setFixedSize(39, 38);
    button->setToolTip(hint);
    button->setAutoRaise(true);
    bar->addWidget(button);
    return button;
}

void addGap(QToolBar *bar, int width)
{
    auto *gap = new QWidget(bar);
    gap->setFixedWidth(width);
    bar->addWidget(gap);
}

QFrame *makePanel(QWidget *parent, QFrame::Shadow shadow = QFrame::Raised)
{
    auto *panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | shadow);
    return panel;
}

// Creates the folder when it is missing; an existing one is left as it is.
void ensureFolder(const QString &path)
{
    QDir().mkpath(path);
}

} // namespace

TMainForm::TMainForm(const QString &exePath, QWidget *parent)
    : QMainWindow(parent), m_exePath(exePath.isEmpty() ? QCoreApplication::applicationFilePath() : exePath)
{
    setWindowTitle(QStringLiteral("VARNIK Focalis 3D"));
    setWindowIcon(glyphs::MainGlyph(10));
    resize(930, 675);
    setMinimumSize(930, 675);

    // Toolbar and both tabs have to be complete before connectHandlers, which dereferences their
    // widgets, and before FormCreate, whose UpdateControls call reads them.
    buildToolBar();
    PageControl = new QTabWidget(this);
    {
        // The tab widget reports the first addTab as a page change; setup is not a user action.
        const QSignalBlocker blocker(PageControl);
        buildVideoTab();
        buildImageTab();
        PageControl->setCurrentWidget(TabImage);
    }
    setCentralWidget(PageControl);
    connectHandlers();
    setupVideoTab();
    setupImageTab();
    // Shift + drag on the image calibrates its result from a line of known length.
    InstallCalibrationLine(*this);
    FormCreate();
}

TMainForm::~TMainForm() = default;

// A scope guard for runs that pump events. The count allows nesting, and only the outermost guard
// refreshes the buttons: 0, 1, 2, 1, 0 gives one refresh on the way up and one on the way down.
// The count has already changed when UpdateControls runs, so the buttons reflect the new state.
TMainForm::RunBusy::RunBusy(TMainForm &form) : m_form(form)
{
    if (m_form.m_runsBusy++ == 0)
        m_form.UpdateControls();
}

TMainForm::RunBusy::~RunBusy()
{
    // Being a destructor, this also runs when a run is left by an early return or an exception, so
    // the buttons do not stay locked.
    if (--m_form.m_runsBusy == 0)
        m_form.UpdateControls();
}

void TMainForm::buildToolBar()
{
    ToolBar = new QToolBar(this);
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setFixedHeight(45);
    ToolBar->setIconSize(QSize(32, 32));
    // Keeps the main window's own context menu, which can hide toolbars, from opening over the
    // bar.
    ToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, ToolBar);

    ToolButtonOpen = addToolButton(ToolBar, 3, QStringLiteral("Открыть изображение"));
    ToolButtonFileRest = addToolButton(ToolBar, 9, QStringLiteral("Метод послойной микроскопии"));
    ToolButtonTWAIN = addToolButton(ToolBar, 11, QStringLiteral("Загрузить изображение из TWAIN источника"));
    ScanMenu = new QMenu(this);
    SetTWAIN = ScanMenu->addAction(QStringLiteral("Настройка TWAIN"));
    SaveScanAs = ScanMenu->addAction(QStringLiteral("Сохранить как..."));
    AutoNum = ScanMenu->addAction(QStringLiteral("Автонумерация"));
    AutoNum->setCheckable(true);
    AutoNum->setChecked(true);
    ToolButtonTWAIN->setMenu(ScanMenu);
    // The arrow part opens ScanMenu while the main part still emits clicked. The width of 51
    // instead of 39 makes room for the arrow.
    ToolButtonTWAIN->setPopupMode(QToolButton::MenuButtonPopup);
    ToolButtonTWAIN->setFixedSize(51, 38);
    addGap(ToolBar, 10);
    ToolButtonDelImage = addToolButton(ToolBar, 5, QStringLiteral("Закрыть изображение"));
    ToolButtonDelAllImage = addToolButton(ToolBar, 14, QStringLiteral("Закрыть все изображения"));
    ToolButtonSaveAs = addToolButton(ToolBar, 0, QStringLiteral("Сохранить изображение  как..."));
    ToolButtonPrint = addToolButton(ToolBar, 4, QStringLiteral("Печать изображения"));
    addGap(ToolBar, 10);
    ToolButtonView3D = addToolButton(ToolBar, 10, QStringLiteral("Просмотр 3D профиля"));
    ToolButtonDioPlus = addToolButton(ToolBar, 6, QStringLiteral("Увеличить масштаб просмотра"));
    ToolButtonDioNorm = addToolButton(ToolBar, 7, QStringLiteral("Исходный масштаб просмотра"));
    ToolButtonDioMinus = addToolButton(ToolBar, 8, QStringLiteral("Уменьшить масштаб просмотра"));
    addGap(ToolBar, 10);
    ToolButton2 = addToolButton(ToolBar, 13, QStringLiteral("Общие настройки программы"));
    addGap(ToolBar, 8);
    AboutButton = addToolButton(ToolBar, 1, QStringLiteral("О программе"));
    ToolButtonClose = addToolButton(ToolBar, 2, QStringLiteral("Завершить работу"));
}

void TMainForm::buildVideoTab()
{
    // Made without a parent; addTab at the end of this method hands it to the tab widget, which
    // then owns it and everything in it.
    TabVideo = new QWidget;
    auto *tabLayout = new QVBoxLayout(TabVideo);
    tabLayout->setContentsMargins(0, 0, 0, 0);
    tabLayout->setSpacing(0);

    Panel1 = makePanel(TabVideo, QFrame::Sunken);
    Panel1->setFixedHeight(73);
    auto *panelLayout = new QHBoxLayout(Panel1);
    panelLayout->setContentsMargins(2, 0, 2, 2);

    GroupBox3 = new QGroupBox(QStringLiteral("Настройка видеопотока WDM устройства"), Panel1);
    auto *deviceGrid = new QGridLayout(GroupBox3);
    deviceGrid->setContentsMargins(4, 2, 4, 2);
    deviceGrid->setSpacing(2);
    // Boxes made here become children of GroupBox3, so the group must be assigned before the first
    // call.
    auto editableCombo = [this](const QString &hint) {
        auto *box = new QComboBox(GroupBox3);
        box->setEditable(true);
        box->setToolTip(hint);
        return box;
    };
    DeviceBox = editableCombo(QStringLiteral("Выбор устройства WDM"));
    DeviceBox->setFixedWidth(321);
    VideoSizeBox = editableCombo(QStringLiteral("Разрешение видеокадров"));
    CrossBox = editableCombo(QStringLiteral("Источник видеосигнала"));
    VideoStandBox = editableCombo(QStringLiteral("Стандарт ТВ сигнала"));
    DeviceBtn = new QToolButton(GroupBox3);
    DeviceBtn->setAutoRaise(true);
    DeviceBtn->setFixedSize(45, 45);
    DeviceBtn->setIcon(glyphs::MainGlyph(13));
    DeviceBtn->setIconSize(QSize(32, 32));
    DeviceBtn->setToolTip(QStringLiteral("Настройка параметров видео-устройства"));
    deviceGrid->addWidget(DeviceBox, 0, 0, 1, 3);
    deviceGrid->addWidget(VideoSizeBox, 1, 0);
    deviceGrid->addWidget(CrossBox, 1, 1);
    deviceGrid->addWidget(VideoStandBox, 1, 2);
    deviceGrid->addWidget(DeviceBtn, 0, 3, 2, 1);

    GroupBox1 = new QGroupBox(QStringLiteral("Масштаб"), Panel1);
    auto *scaleGrid = new QGridLayout(GroupBox1);
    scaleGrid->setContentsMargins(4, 2, 4, 2);
    scaleGrid->setSpacing(2);
    // Shared by both scale boxes. FormShow selects index 0 and sets the scales to 100 separately,
    // so the first entry has to stay "100".
    const QStringList scales{QStringLiteral("100"), QStringLiteral("50"), QStringLiteral("25"),
                             QStringLiteral("12,5")};
    ComboView = new QComboBox(GroupBox1);
    ComboView->addItems(scales);
    ComboSave = new QComboBox(GroupBox1);
    ComboSave->addItems(scales);
    scaleGrid->addWidget(new QLabel(QStringLiteral("Просмотра,  %"), GroupBox1), 0, 0);
    scaleGrid->addWidget(ComboView, 0, 1);
    scaleGrid->addWidget(new QLabel(QStringLiteral("Сохранения, %"), GroupBox1), 1, 0);
    scaleGrid->addWidget(ComboSave, 1, 1);

    GroupBox2 = new QGroupBox(QStringLiteral("Параметры сохранения"), Panel1);
    auto *saveLayout = new QHBoxLayout(GroupBox2);
    saveLayout->setContentsMargins(4, 2, 4, 2);
    ToolBar2 = new QToolBar(GroupBox2);
    ToolBar2->setIconSize(QSize(32, 32));
    ToolButtonRest =
        addToolButton(ToolBar2, 9, QStringLiteral("Добавить слой к результирующему резкому изображению"));
    ToolButtonRest->setCheckable(true);
    ToolButtonCup = addToolButton(ToolBar2, 0, QStringLiteral("Сохранить видео-кадр на диске (F5)"));
    ToolButtonUndo = addToolButton(ToolBar2, 5, QStringLiteral("Убрать последний добавленный слой (Ctrl+Z)"));
    // Replaces the glyph that addToolButton has just set; the stream button below gets its icon in
    // the same way.
    ToolButtonUndo->setIcon(TabVideo->style()->standardIcon(QStyle::SP_ArrowBack));
    // UpdateControls does not touch this button, so its state has to be kept up by the code that
    // adds and removes layers.
    ToolButtonUndo->setEnabled(false);
    ToolButtonStream = addToolButton(ToolBar2, 9, QStringLiteral("Стекинг в реальном времени"));
    ToolButtonStream->setIcon(TabVideo->style()->standardIcon(QStyle::SP_MediaPlay));
    ToolButtonStream->setCheckable(true);
    // Both buttons stay in view at the window's smallest width, never behind the bar's extension.
    ToolBar2->setFixedWidth(ToolBar2->sizeHint().width());
    Panel2 = makePanel(GroupBox2, QFrame::Sunken);
    auto *fileLayout = new QVBoxLayout(Panel2);
    fileLayout->setContentsMargins(2, 0, 2, 0);
    fileLayout->setSpacing(0);
    FileLabel = new QLabel(Panel2);
    FileLabel->setToolTip(QStringLiteral("Имя сохраняемого файла"));
    FileLabel->setFixedWidth(215);
    CheckAutoNum = new QCheckBox(QStringLiteral("Автонумерация"), Panel2);
    CheckAutoNum->setToolTip(QStringLiteral("Режим автонумерации файлов"));
    CheckAutoNum->setChecked(true);
    LabelWork = new QLabel(QStringLiteral("Идет обработка"), Panel2);
    LabelWork->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    LabelWork->hide();
    fileLayout->addWidget(FileLabel);
    LabelLayers = new QLabel(Panel2);
    LabelLayers->setToolTip(QStringLiteral("Число слоёв в результирующем резком изображении"));
    LabelLayers->hide();
    fileLayout->addWidget(CheckAutoNum);
    fileLayout->addWidget(LabelLayers);
    fileLayout->addWidget(LabelWork);
    FileButton1 = new QToolButton(GroupBox2);
    FileButton1->setAutoRaise(true);
    FileButton1->setFixedSize(45, 45);
    FileButton1->setIcon(glyphs::MainGlyph(0));
    FileButton1->setIconSize(QSize(32, 32));
    FileButton1->setToolTip(QStringLiteral("Установить путь, имя и тип файла для сохранения"));
    saveLayout->addWidget(ToolBar2);
    saveLayout->addWidget(Panel2);
    saveLayout->addWidget(FileButton1);

    panelLayout->addWidget(GroupBox3);
    panelLayout->addWidget(GroupBox1);
    panelLayout->addWidget(GroupBox2);
    panelLayout->addStretch(1);

    ScrollVideo = new QScrollArea(TabVideo);
    ScrollVideo->setWidgetResizable(false);
    ScrollVideo->setAlignment(Qt::AlignCenter);
    tabLayout->addWidget(Panel1);
    tabLayout->addWidget(ScrollVideo, 1);
    PageControl->addTab(TabVideo, QStringLiteral("Видео"));
}

void TMainForm::buildImageTab()
{
    TabImage = new QWidget;
    auto *tabLayout = new QHBoxLayout(TabImage);
    tabLayout->setContentsMargins(0, 0, 0, 0);

    PanelList = new QWidget;
    // Equals the first size given to the splitter below, so the list opens at its narrowest.
    PanelList->setMinimumWidth(250);
    auto *listLayout = new QVBoxLayout(PanelList);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    ListBoxImage = new QListWidget(PanelList);
    PanelInfo = makePanel(PanelList);
    PanelInfo->setFixedHeight(101);
    auto *infoLayout = new QVBoxLayout(PanelInfo);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    infoLayout->setSpacing(0);
    PanelProp = makePanel(PanelInfo, QFrame::Sunken);
    auto *propLayout = new QVBoxLayout(PanelProp);
    LabelIm = new QLabel(PanelProp);
    LabelDiop = new QLabel(PanelProp);
    propLayout->addWidget(LabelIm);
    propLayout->addWidget(LabelDiop);
    propLayout->addStretch(1);
    // Hidden until UpdateControls finds at least one entry in the list.
    PanelProp->hide();
    PanelProc = makePanel(PanelInfo);
    PanelProc->setFixedHeight(51);
    auto *procLayout = new QVBoxLayout(PanelProc);
    procLayout->setContentsMargins(6, 3, 6, 3);
    procLayout->setSpacing(2);
    LabelProc = new QLabel(PanelProc);
    LabelProc->setAlignment(Qt::AlignCenter);
    Progress = new QProgressBar(PanelProc);
    Progress->setRange(0, 100);
    Progress->setValue(0);
    ButtonAbort = new QPushButton(QStringLiteral("Прервать"), PanelProc);
    ButtonAbort->setToolTip(QStringLiteral("Прервать обработку (Esc)"));
    ButtonAbort->setAutoDefault(false);
    // As high as the bar beside it, so both fit under the caption.
    ButtonAbort->setFixedHeight(Progress->sizeHint().height());
    auto *barLayout = new QHBoxLayout;
    barLayout->addWidget(Progress, 1);
    barLayout->addWidget(ButtonAbort);
    procLayout->addWidget(LabelProc);
    procLayout->addLayout(barLayout);
    // The abort button and its Esc shortcut belong to this panel, so hiding it takes both out of
    // action.
    PanelProc->hide();
    infoLayout->addWidget(PanelProp, 1);
    infoLayout->addWidget(PanelProc);
    listLayout->addWidget(ListBoxImage, 1);
    listLayout->addWidget(PanelInfo);

    ImageBox = new QScrollArea;
    // TImage sets its own size in setPicture; a resizable scroll area would stretch it to the
    // viewport and break the match between widget and picture pixels.
    ImageBox->setWidgetResizable(false);
    // The scroll area re-places its widget at every layout; its own centring equals ours.
    ImageBox->setAlignment(Qt::AlignCenter);
    Image = new TImage;
    ImageBox->setWidget(Image);

    Splitter1 = new QSplitter(Qt::Horizontal, TabImage);
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(PanelList);
    Splitter1->addWidget(ImageBox);
    // When the window grows, the extra width goes to the image and the list keeps its own. The
    // starting sizes, 250 + 680, add up to the window's initial 930.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({250, 680});
    tabLayout->addWidget(Splitter1);
    PageControl->addTab(TabImage, QStringLiteral("Изображение"));
}

void TMainForm::connectHandlers()
{
    // The handlers take no arguments, so the checked flag that clicked carries is dropped; a
    // handler for a checkable button has to read the state from the button.
    const auto click = [this](QToolButton *button, void (TMainForm::*handler)()) {
        connect(button, &QToolButton::clicked, this, handler);
    };
    click(ToolButtonOpen, &TMainForm::ToolButtonOpenClick);
    click(ToolButtonFileRest, &TMainForm::ToolButtonFileRestClick);
    click(ToolButtonTWAIN, &TMainForm::ToolButtonTWAINClick);
    click(ToolButtonDelImage, &TMainForm::ToolButtonDelImageClick);
    click(ToolButtonDelAllImage, &TMainForm::ToolButtonDelAllImageClick);
    click(ToolButtonSaveAs, &TMainForm::ToolButtonSaveAsClick);
    click(ToolButtonPrint, &TMainForm::ToolButtonPrintClick);
    click(ToolButtonView3D, &TMainForm::ToolButtonView3DClick);
    click(ToolButtonDioPlus, &TMainForm::ToolButtonDioPlusClick);
    click(ToolButtonDioNorm, &TMainForm::ToolButtonDioNormClick);
    click(ToolButtonDioMinus, &TMainForm::ToolButtonDioMinusClick);
    click(ToolButton2, &TMainForm::ToolButton2Click);
    click(AboutButton, &TMainForm::AboutButtonClick);
    click(ToolButtonClose, &TMainForm::ToolButtonCloseClick);
    click(ToolButtonRest, &TMainForm::ToolButtonRestClick);
    click(ToolButtonUndo, &TMainForm::ToolButtonUndoClick);
    click(ToolButtonStream, &TMainForm::ToolButtonStreamClick);
    click(FileButton1, &TMainForm::FileButton1Click);
    connect(SetTWAIN, &QAction::triggered, this, &TMainForm::SetTWAINClick);
    connect(SaveScanAs, &QAction::triggered, this, &TMainForm::SaveScanAsClick);
    // A checkable action has flipped its tick when it triggers; the handler flips it itself.
    connect(AutoNum, &QAction::triggered, this, [this] {
        // setChecked emits toggled but not triggered, so this does not call the lambda again.
        AutoNum->setChecked(!AutoNum->isChecked());
        AutoNumClick();
    });
    connect(Image, &TImage::mouseDown, this, &TMainForm::ImageMouseDown);
    connect(Image, &TImage::mouseMove, this, &TMainForm::ImageMouseMove);
    connect(Image, &TImage::mouseUp, this, &TMainForm::ImageMouseUp);
    connect(PageControl, &QTabWidget::currentChanged, this, &TMainForm::PageControlChange);
    // Only raises a flag; nothing is torn down inside the click, which may arrive while a run is
    // pumping events.
    connect(ButtonAbort, &QPushButton::clicked, this, [this] { m_runAbort = true; });
    // Esc acts at once (a button's own shortcut clicks it a moment later, after the next frame);
    // like the button it is live only while the panel shows.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), ButtonAbort);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { m_runAbort = true; });
    // The live run's keys: F5 captures (also from the camera dialog, where the focus is set),
    // Ctrl+Z takes the last layer back. Space is left to the focused button, which may be the
    // run's own switch.
    auto *captureKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // Application scope lets the key work while another window of the program has the focus; the
    // undo key below is limited to this window.
    captureKey->setContext(Qt::ApplicationShortcut);
    connect(captureKey, &QShortcut::activated, this, &TMainForm::captureKeyPressed);
    auto *undoKey = new QShortcut(QKeySequence::Undo, this);
    undoKey->setContext(Qt::WindowShortcut);
    // Connected to the handler and not to the button, so a disabled ToolButtonUndo does not hold
    // the key back.
    connect(undoKey, &QShortcut::activated, this, &TMainForm::ToolButtonUndoClick);
}

// Sets up everything that depends on the work folder. The order matters: AppDir comes first
// because the paths are built from it, and the default CaptureFile is in place before
// loadUserSettings, which replaces it only with a usable stored one.
void TMainForm::FormCreate()
{
    const QFileInfo exe(m_exePath);
    const WorkFolder work = PrepareWorkFolder(WorkFolderPlace::FromEnvironment(exe.absolutePath()));
    // File names are appended directly, so the folder has to end with a separator: "C:/F/" gives
    // "C:/F/Set3D.cfg", while "C:/F" would give "C:/FSet3D.cfg". An error is only shown; start-up
    // goes on with the folder returned.
    AppDir = work.dir;
    if (!work.error.isEmpty())
        appmsg::Warn(work.error);
    Set3DFile = AppDir + QStringLiteral("Set3D.cfg");
    ScanFile = AppDir + QStringLiteral("Image/Scan.jpg");
    CaptureFile = AppDir + QStringLiteral("Image/Capture.bmp");
    ensureFolder(AppDir + QStringLiteral("Config"));
    ensureFolder(AppDir + QStringLiteral("Image"));
    ImageDir = AppDir + QStringLiteral("Image") + QLatin1Char('/');
    // Given after the folder has been created and with its closing slash.
    imgtools::SetImageFolder(ImageDir);
    ensureFolder(AppDir + QStringLiteral("Model3D"));
    ModelDir = AppDir + QStringLiteral("Model3D") + QLatin1Char('/');
    CurrentBmp = std::make_unique<QImage>();
    ImageFiles = std::make_unique<QStringList>();
    UpdateControls();
    LoadSet3D();
    loadUserSettings();
    XPToggle = IsWindowsXP();
}

void TMainForm::loadUserSettings()
{
    // Takes each setting on its own, so one unusable value does not cost the others: a missing
    // scan source leaves the scanner's settings alone, and a dialog folder that no longer exists
    // becomes an empty string.
    const UserSettings stored(AppDir);
    if (const auto source = stored.ScanSource())
        scanner::SetSourceSettings(*source);
    // A template whose folder has gone since, or that no frame can be saved under (a folder, a
    // name of no image format, as a damaged settings file may give), gives the default one back.
    const QString capture = stored.CaptureFile();
    const QFileInfo chosen(capture);
    if (!capture.isEmpty() && chosen.absoluteDir().exists() && !chosen.isDir() &&
        !capture.endsWith(QLatin1Char('/')) && imgtools::CanSaveFormat(capture))
        CaptureFile = capture;
    const imgtools::DialogFolders folders = stored.DialogFolders();
    const auto existing = [](const QString &folder) {
        return QFileInfo(folder).isDir() ? folder : QString();
    };
    imgtools::SetLastDialogFolders({existing(folders.open), existing(folders.save)});
}

// Runs at the very end of FormClose, when the user has already agreed to leave. A failed save
// therefore ends in a warning and does not stop the close.
void TMainForm::saveUserSettings()
{
    UserSettings stored(AppDir);
    stored.SetScanSource(scanner::CurrentSourceSettings());
    stored.SetCaptureFile(CaptureFile);
    stored.SetDialogFolders(imgtools::LastDialogFolders());
    Failure why;
    if (stored.Save(&why))
        return;
    // Cause Other is reported with the file path alone; the remaining causes add their Russian
    // explanation.
    if (why.cause() == Failure::Cause::Other)
        appmsg::WarnUnsaved(stored.FilePath());
    else
        appmsg::WarnUnsaved(stored.FilePath(), why.russian());
}

// Starts the preview and brings the scale boxes, the scale fields and the grabber to the same 100
// %. It runs once, from the first showEvent; a second run would throw away the scale the user has
// chosen.
void TMainForm::FormShow()
{
    VideoGrabber1->StartPreview();
    VideoGrabber1->SetStoragePath(SplitFileName(CaptureFile).folder);
    FileLabel->setText(BaseName(CaptureFile));
    ComboView->setCurrentIndex(0);
    // Set by hand because a filled, non-editable box already stands at index 0, and selecting the
    // same index again emits no change signal.
    ViewScale = 100.0f;
    VideoGrabber1->SetPreviewZoomSize(100);
    ComboSave->setCurrentIndex(0);
    SaveScale = 100.0f;
    if (DeviceBox->count() == 0) {
        const QSignalBlocker blocker(PageControl);
        // The tab is hidden and not removed, so TabVideo and the pointers to its widgets stay
        // valid. Signals are blocked because hiding a tab can change the current page.
        PageControl->setTabVisible(PageControl->indexOf(TabVideo), false);
    }
}

// Can run before FormShow: Qt holds back the resize event of a hidden window and delivers it
// before the show event. The resize call in the constructor therefore does not reach this method
// while the tabs are still missing.
void TMainForm::FormResize()
{
    CentreVideo();
    ShowImage();
}

bool TMainForm::FormCloseQuery()
{
    // Any answer other than Yes keeps the program open.
    return appmsg::Show(QMessageBox::Question, QStringLiteral("Focalis3D"),
                        QStringLiteral("Вы желаете завершить работу с программой?"),
                        QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// The order counts: the preview and a continuous run are stopped while the image list and the
// current bitmap still exist, then both are freed, and the settings are written last. After this
// ImageFiles and CurrentBmp are null.
void TMainForm::FormClose()
{
    VideoGrabber1->StopPreview();
    // A continuous run keeps its result only in memory until it stops: stop it as the user would.
    if (m_stream) {
        // Changing the tick from code emits no clicked signal, so the button's handler does not
        // run and stopStream has to be called here.
        ToolButtonStream->setChecked(false);
        stopStream();
    }
    ImageFiles.reset();
    CurrentBmp.reset();
    SaveSet3D();
    saveUserSettings();
}

void TMainForm::ToolButtonCloseClick()
{
    // Goes through closeEvent, so the button meets the same busy check and question as the
    // window's own close box.
    close();
}

void TMainForm::PageControlChange()
{
    UpdateControls();
}

// Recomputes the states from scratch, so it can be called at any time and in any order. With
// StackIdle true and one RunBusy guard alive on the image tab, opening a file stays possible while
// the layer and TWAIN buttons are disabled.
void TMainForm::UpdateControls()
{
    const bool imageTab = PageControl->currentWidget() == TabImage;
    const bool listed = ListBoxImage->count() > 0;
    const bool idle = StackIdle;
    // A run that pumps events keeps every other run from starting inside it.
    const bool canStartRun = idle && !runBusy();
    ToolButtonOpen->setEnabled(imageTab && idle);
    for (QToolButton *b : {ToolButtonFileRest, ToolButtonTWAIN})
        b->setEnabled(imageTab && canStartRun);
    // A live run can always be ended, but starts only when no other run pumps events.
    ToolButtonRest->setEnabled(!m_stream && (!idle || !runBusy()));
    // Continuous stacking is a run of its own: it starts as the others do and can always stop.
    ToolButtonStream->setEnabled(m_stream ? true : canStartRun);
    for (QToolButton *b :
         {ToolButtonDelImage, ToolButtonDelAllImage, ToolButtonSaveAs, ToolButtonPrint, ToolButtonView3D})
        b->setEnabled(imageTab && listed && idle);
    // These do not depend on idle: the view can be rescaled while stacking is under way.
    for (QToolButton *b : {ToolButtonDioPlus, ToolButtonDioNorm, ToolButtonDioMinus})
        b->setEnabled(imageTab && listed);
    PanelProp->setVisible(listed);
    // Locked outside idle, so the user cannot change the selection in the middle of a stack.
    ListBoxImage->setEnabled(idle);
}

namespace {

// Returns false when the version cannot be had, as is the case off Windows; major and minor then
// keep the caller's values.
bool RealOsVersion(int &major, int &minor)
{
#ifdef _WIN32
    OSVERSIONINFOA info{};
    // Size of the ANSI structure, five 4-byte fields and a 128-character string: 20 + 128 = 148.
    // GetVersionExA fails if this is not filled in beforehand.
    info.dwOSVersionInfoSize = 148;
#pragma warning(suppress : 4996)
    if (!GetVersionExA(&info))
        return false;
    major = static_cast<int>(info.dwMajorVersion);
    minor = static_cast<int>(info.dwMinorVersion);
    return true;
#else
    (void)major;
    (void)minor;
    return false;
#endif
}

// Null selects RealOsVersion.
OsVersionQuery osVersionQuery = nullptr;

} // namespace

// Has to be called before a TMainForm is made to affect its XPToggle, since FormCreate asks for
// the version once, during construction. Passing null brings the system's own query back.
void SetOsVersionQuery(OsVersionQuery query)
{
    osVersionQuery = query;
}

bool TMainForm::IsWindowsXP()
{
    int major = 0;
    int minor = 0;
    if (!(osVersionQuery ? osVersionQuery : RealOsVersion)(major, minor))
        return false;
    // Both parts must match: 5.1 gives true, 5.2 and 6.1 give false, and so does a failed query
    // above.
    return major == 5 && minor == 1;
}

void TMainForm::AboutButtonClick()
{
    // The pointer is null until the dialog has been created. exec blocks here until the box is
    // closed, while events are still served.
    if (AboutDlg3D)
        AboutDlg3D->exec();
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Show events come again whenever the window is hidden and shown, hence the flag.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // A further close event, such as one that quit itself can cause, must not ask again or run
    // FormClose a second time on freed data.
    if (m_closed) {
        event->accept();
        return;
    }
    // Closing frees what a running stacking run still uses: it has to finish first.
    if (runBusy() || !FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    m_closed = true;
    event->accept();
    // A visible modeless dialog would keep the program running.
    QCoreApplication::quit();
}
