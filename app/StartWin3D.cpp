/*
 * Puts the product's picture over the plate set by the base constructor.
 */
#include "StartWin3D.h"

#include "Glyphs.h"

#include <QImage>

TStartForm3D::TStartForm3D(QWidget *parent) : TStartForm(parent)
{
    setPicture(glyphs::SplashPicture());
}
