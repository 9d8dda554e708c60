#pragma once
// The preview window and its menu commands.
#include "forms/Forms.h"
#include "ui_Unit4.h"

class TForm4 : public TForm, public Ui::TForm4 {
    Q_OBJECT
public:
    explicit TForm4(QWidget *parent = nullptr);

public slots:
    void Zurck1Click(TObject *Sender);
    void BildindieZwischenablageundschlieen1Click(TObject *Sender);
    void Speichern1Click(TObject *Sender);
    void Beenden1Click(TObject *Sender);
    void kleinerClick(TObject *Sender);
    void UrsprnglichesBild1Click(TObject *Sender);
};

extern TForm4 *Form4;
