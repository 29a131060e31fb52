// The about box: the product name and version read back from the executable's version block, a
// legal notice and the maker's contacts, two of which open the browser or the mail program.
// Created once at start-up; the main window shows it modally.
#pragma once

#include <QDialog>
#include <QLabel>

class QFrame;
class QImage;
class QPushButton;

// A label that reports a left click released over it.
class ClickableLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

class TAboutDlg : public QDialog
{
    Q_OBJECT
public:
    // exePath: the file whose version block the labels show; empty for the running executable.
    explicit TAboutDlg(QWidget *parent = nullptr, const QString &exePath = QString());

    QFrame *Panel1 = nullptr;
    QLabel *Image1 = nullptr;
    QLabel *Vers = nullptr;
    QLabel *Build = nullptr;
    QLabel *Label5 = nullptr;
    ClickableLabel *Label6 = nullptr;
    ClickableLabel *StaticText1 = nullptr;
    QPushButton *OKButton = nullptr;

public slots:
    void StaticText1Click();
    void Label6Click();

protected:
    // The picture, stretched to Image1.
    void setPicture(const QImage &picture);

private:
    void readVersion(const QString &exePath);
};
