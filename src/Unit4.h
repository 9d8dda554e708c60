#pragma once
// The preview window and its menu commands.
#include "forms/Forms.h"
#include "ui_Unit4.h"

class TForm4 : public TForm, public Ui::TForm4 {
    Q_OBJECT
public:
    explicit TForm4(QWidget *parent = nullptr);

    void Zurck1Click(TObject *Sender);
    // Bound to the item BildindieZwischenablageundbeenden1: "schließen" here, "beenden" there, both as named.
    void BildindieZwischenablageundschlieen1Click(TObject *Sender);
    void Speichern1Click(TObject *Sender);
    void Beenden1Click(TObject *Sender);
    // The item Greverndern1 ("Größe verändern"), which both enlarges and shrinks.
    void kleinerClick(TObject *Sender);
    void UrsprnglichesBild1Click(TObject *Sender);

    HANDLERS(Zurck1Click, BildindieZwischenablageundschlieen1Click, Speichern1Click, Beenden1Click, kleinerClick,
             UrsprnglichesBild1Click)
};

extern TForm4 *Form4;
