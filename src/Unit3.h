#pragma once
// A marker window: its definition is its whole behaviour.
#include "forms/Forms.h"
#include "ui_Unit3.h"

class TForm3 : public TForm, public Ui::TForm3 {
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr) : TForm(parent) { setupUi(this); }
};

inline TForm3 *Form3 = nullptr;
