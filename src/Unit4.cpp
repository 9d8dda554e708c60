/*
 * Runs the preview window's menu commands, most of which work on the picture held by Image1: it is
 * saved, scaled, put on the clipboard or replaced from there. The commands reach the other windows
 * through the global form pointers, so those must be set before a command runs. Two of them finish
 * by closing Form1 rather than this window.
 */
#include "Unit4.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "files/PictureFile.h"
#include "clipboard/Clipboard.h"
#include "forms/Dialogs.h"
#include "base/Exceptions.h"
#include "bitmap/Stretch.h"
#include "base/SysUtils.h"

#include <climits>

TForm4 *Form4 = nullptr;

TForm4::TForm4(QWidget *parent) : TForm(parent)
{
    setupUi(this);
}

void TForm4::Zurck1Click(TObject *)
{
    // The other windows are shown before this one hides, so the four are not all hidden in
    // between.
    Form1->Show();
    Form2->Show();
    Form3->Show();
    Form4->Hide();
}

void TForm4::BildindieZwischenablageundschlieen1Click(TObject *)
{
    Image1->CreatePicture();
    Clipboard()->Assign(Image1->Picture());
    Form1->Close();
}

void TForm4::Speichern1Click(TObject *)
{
    SaveDialog1->setOptions(ofHideReadOnly | ofCreatePrompt | ofShareAware | ofEnableSizing);
    SaveDialog1->setInitialDir(PicturesFolder());
    // Cleared on every call, so a name chosen earlier is not offered again.
    SaveDialog1->setFileName(QString());
    SaveDialog1->setFilter(QStringLiteral("Bitmap-Dateien (*.bmp)|*.bmp|PNG-Bilder (*.png)|*.png"));
    SaveDialog1->setDefaultExt(QStringLiteral("bmp"));
    if (SaveDialog1->Execute()) {
        if (!Image1->HasPicture())
            return;
        // An empty file would hold no picture; leave whatever is there alone.
        if (Image1->Picture().Empty())
            throw Exception(QStringLiteral("Das Bild ist leer und wurde nicht gespeichert"));
        SaveBitmapToFile(Image1->Picture(), SaveDialog1->FileName());
    } else {
        ShowMessage(QStringLiteral("Nicht gespeichert"));
    }
}

void TForm4::Beenden1Click(TObject *)
{
    Form1->Close();
}

void TForm4::kleinerClick(TObject *)
{
    const QString answer = InputBox(QStringLiteral("Vergrößern Verkleinern"),
                                    QStringLiteral("Um welchen Prozentsatz"), QStringLiteral("100"));
    // An answer that does not parse as a number counts as 100.
    const double p = TextToFloat(answer).value_or(100);
    const int W = Image1->Width();
    const int H = Image1->Height();
    const qint64 newWidth = ScaledSize(W, p);
    const qint64 newHeight = ScaledSize(H, p);
    if (newWidth < 0 || newHeight < 0)
        throw Exception(QStringLiteral("Ungültige Bildgröße"));
    // Compared as 64-bit values before the casts to int below: a width of 2147483648 is refused
    // here instead of wrapping negative.
    if (newWidth > INT_MAX || newHeight > INT_MAX)
        throw Exception(msg::OutOfResources);
    TBitmap scaled;
    scaled.setWidth(int(newWidth));
    scaled.setHeight(int(newHeight));
    StretchDraw(Image1->Canvas(), scaled);
    Image1->setPicture(scaled);
}

void TForm4::UrsprnglichesBild1Click(TObject *)
{
    Image1->CreatePicture();
    TBitmap picture;
    picture.Assign(Image1->Picture());
    Clipboard()->GetBitmap(picture);
    // Set last, so an exception from GetBitmap leaves Image1 without the new picture.
    Image1->setPicture(picture);
}
