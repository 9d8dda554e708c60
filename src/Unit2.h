#pragma once
// A marker window: its definition is its whole behaviour.
#include "forms/Forms.h"
#include "ui_Unit2.h"

class TForm2 : public TForm, public Ui::TForm2 {
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr) : TForm(parent) { setupUi(this); }
};

inline TForm2 *Form2 = nullptr;
