#pragma once
// The control window: capture, countdown, markers and help.
#include "Forms.h"
#include "TBitmap.h"
#include "ui_Unit1.h"

class TForm1 : public TForm, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);

public slots:
    void FormCreate(TObject *Sender);
    void Button4Click(TObject *Sender);
};

extern TForm1 *Form1;
