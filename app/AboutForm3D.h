// The about box the program shows.
#pragma once

#include <QDialog>

class TAboutDlg3D : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutDlg3D(QWidget *parent = nullptr);
};

// Created once at start-up.
extern TAboutDlg3D *AboutDlg3D;
