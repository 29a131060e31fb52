// The main window's stacking settings: the dialog, and the fields read from and written to the
// settings record (Set3D.h) and the frame alignment switch.
#include "MainWin.h"

#include "Messages.h"
#include "Set3D.h"
#include "Setwin.h"

#include <QCheckBox>
#include <QSpinBox>

namespace {

// The name is appended as it stands, so appDir has to end with a separator: "C:/app/" gives
// "C:/app/Config/Align.cfg".
QString alignFileOf(const QString &appDir)
{
    return appDir + QStringLiteral("Config/Align.cfg");
}

QString blendFileOf(const QString &appDir)
{
    return appDir + QStringLiteral("Config/Blend.cfg");
}

} // namespace

void TMainForm::ToolButton2Click()
{
    if (!FormSet)
        return;
    // The dialog object outlives each opening, so it is refilled from the fields here; otherwise
    // values left by a cancelled opening would show again.
    FormSet->CheckSave->setChecked(SaveModel);
    FormSet->SpinZon->setValue(ZoneSize);
    FormSet->CheckAlign->setChecked(AlignFrames);
    FormSet->CheckSeamless->setChecked(Blend == BlendMode::Seamless);
    if (FormSet->exec() == QDialog::Accepted) {
        SaveModel = FormSet->CheckSave->isChecked();
        // A live run takes a new zone at its next frame, but alignment and blend only when its
        // first frame creates the StackRun.
        ZoneSize = FormSet->SpinZon->value();
        AlignFrames = FormSet->CheckAlign->isChecked();
        Blend = FormSet->CheckSeamless->isChecked() ? BlendMode::Seamless : BlendMode::Layer;
    }
}

void TMainForm::LoadSet3D()
{
    const TSet3D record = LoadSet3DFile(Set3DFile);
    ZoneSize = record.ZoneSize;
    SaveModel = record.SaveModel;
    // Kept only so that SaveSet3D can write these values back as they were read.
    Set3DReserved = record.Reserved;
    AlignFrames = LoadAlignSwitch(alignFileOf(AppDir));
    Blend = LoadBlendMode(blendFileOf(AppDir));
}

// Each of the three files is written on its own: a failure is reported and the remaining ones are
// still tried.
void TMainForm::SaveSet3D()
{
    TSet3D record;
    record.ZoneSize = ZoneSize;
    record.SaveModel = SaveModel;
    record.Reserved = Set3DReserved;
    Failure why;
    if (!SaveSet3DFile(Set3DFile, record, &why))
        appmsg::WarnUnsaved(Set3DFile, why.russian());
    const QString alignFile = alignFileOf(AppDir);
    if (!SaveAlignSwitch(alignFile, AlignFrames, &why))
        appmsg::WarnUnsaved(alignFile, why.russian());
    const QString blendFile = blendFileOf(AppDir);
    if (!SaveBlendMode(blendFile, Blend, &why))
        appmsg::WarnUnsaved(blendFile, why.russian());
}
