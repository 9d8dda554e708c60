#pragma once
// The control window: capture, countdown, markers and help.
#include "forms/Forms.h"
#include "bitmap/TBitmap.h"
#include "ui_Unit1.h"

class TForm1 : public TForm, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);

    // The countdown reset, also run as the window's OnCreate.
    void FormCreate(TObject *Sender);
    void BvorschauClick(TObject *Sender);
    void Button2Click(TObject *Sender);
    void Button4Click(TObject *Sender);
    void BTimerClick(TObject *Sender);
    void Timer1Timer(TObject *Sender);

    HANDLERS(FormCreate, BvorschauClick, Button2Click, Button4Click, BTimerClick, Timer1Timer)
};

extern TForm1 *Form1;

// Copies the screen's pixels in the rectangle into the bitmap: pixel (i, j) is
// the screen's pixel (x + i, y + j). True when the capture failed.
bool CaptureScreenRect(int x, int y, int width, int height, TBitmap &bitmap);
