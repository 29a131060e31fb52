// Camera settings dialog: the picture settings of the current video device.
#pragma once

#include <QDialog>

class TfrmVideoQuality : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmVideoQuality(QWidget *parent = nullptr);
};

// Created once at start-up.
extern TfrmVideoQuality *frmVideoQuality;
