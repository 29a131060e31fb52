// The splash window the program shows: the splash window with the product's own picture.
#pragma once

#include "StartWin.h"

class TStartForm3D : public TStartForm
{
    Q_OBJECT
public:
    explicit TStartForm3D(QWidget *parent = nullptr);
};
