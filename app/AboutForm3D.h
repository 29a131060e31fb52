// The about box the program shows: the about box with the product's own picture.
#pragma once

#include "About.h"

class TAboutDlg3D : public TAboutDlg
{
    Q_OBJECT
public:
    explicit TAboutDlg3D(QWidget *parent = nullptr, const QString &exePath = QString());

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool m_pictureSet = false;
};

// Created once at start-up.
extern TAboutDlg3D *AboutDlg3D;
