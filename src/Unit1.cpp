/*
 * Captures a region of the screen, at once or after a countdown, and hands it to the clipboard and
 * the preview. Form2's top left and Form3's bottom right corner bound the region; BvorschauClick
 * hides the windows, limits the region to the desktop, calls CaptureScreenRect and shows Form4,
 * and Button2Click brings the markers back. BTimerClick starts or extends the countdown, and
 * Timer1Timer runs it down and ends in BvorschauClick. The handlers reach the other windows
 * through the global Form pointers, so all four must exist first.
 */
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "Unit4.h"
#include "forms/Application.h"
#include "clipboard/Clipboard.h"
#include "forms/Dialogs.h"
#include "screen/Screen.h"
#include "screen/TScreenDC.h"
#include "base/SysUtils.h"

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *parent) : TForm(parent)
{
    setupUi(this);
}

// The countdown reset: the caption and the interval are the countdown's whole state.
void TForm1::FormCreate(TObject *)
{
    // BTimerClick and Timer1Timer compare the caption with this exact word to tell an idle
    // countdown from a number they can pass to StrToInt.
    BTimer->setCaption(QStringLiteral("Timer"));
    Timer1->setInterval(0);
}

void TForm1::BvorschauClick(TObject *)
{
    FormCreate(nullptr);
    Form1->Hide();
    Form2->Hide();
    Form3->Hide();
    // The hiding has to be processed, and the windows beneath need time to repaint, or the
    // program's own windows could end up in the picture.
    Application->ProcessMessages();
    Sleep(500);

    int left = Form2->Left();
    int top = Form2->Top();
    // The first column outside the region: with Form2 at 100 and Form3 at 400 and 150 wide, the
    // width is 550 - 100 = 450.
    int right = Form3->Left() + Form3->Width();
    int bottom = Form3->Top() + Form3->Height();
    TBitmap bitmap;
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    // The whole desktop, so that a region on any monitor can be captured.
    if (right > Screen->DesktopWidth()) {
        right = Screen->DesktopWidth();
        // The edge has already been read, so this only brings the marker back into reach for the
        // next time it is shown.
        Form3->setLeft(Form3->Left() - 100);
    }
    if (bottom > Screen->DesktopHeight()) {
        bottom = Screen->DesktopHeight();
        Form3->setTop(Form3->Top() - 100);
    }

    auto showPreview = [] {
        Form4->setWindowState(Qt::WindowMaximized);
        Form4->Show();
    };
    bool failed;
    try {
        // Markers that have crossed give a width or height of zero or less, which counts as a
        // failed capture.
        failed = CaptureScreenRect(left, top, right - left, bottom - top, bitmap);
    } catch (...) {
        showPreview(); // never leave the user without a window
        throw;
    }
    showPreview();
    // Clipboard and preview keep what they held before.
    if (failed) {
        ShowMessage(QStringLiteral("Fehler"));
        return;
    }
    Clipboard()->Assign(bitmap);
    Form4->Image1->setLeft(2);
    Form4->Image1->setTop(2);
    Form4->Image1->setPicture(bitmap);
}

void TForm1::Button2Click(TObject *)
{
    FormCreate(nullptr);
    Form4->Hide();
    Form2->Show();
    Form3->Show();
    // Each click moves the markers 50 pixels outwards, and one too near the edge returns to about
    // the middle. On a screen 1000 high, a Form3 200 tall goes to 500 once its top passes 700.
    Form3->setTop(Form3->Top() + 50);
    Form3->setLeft(Form3->Left() + 50);
    if (Form3->Top() > Screen->Height() - Form3->Height() - 100)
        Form3->setTop(Screen->Height() / 2);
    if (Form3->Left() > Screen->Width() - Form3->Width())
        Form3->setLeft(Screen->Width() / 2);
    Form2->setTop(Form2->Top() - 50);
    Form2->setLeft(Form2->Left() - 50);
    if (Form2->Top() < 0)
        Form2->setTop(Screen->Height() / 2 - 50);
    if (Form2->Left() < 0)
        Form2->setLeft(Screen->Width() / 2 - 50);
    ShowMessage(QStringLiteral(
        "\"Ziehen\" Sie die Markierungen an die richtige Stelle. \r"
        "Der linke obere Punkt des Rechtecks \"links oben\" und \r"
        "der rechte untere Punkt des Rechtecks \"rechts unten\" sind maßgeblich."));
}

void TForm1::Button4Click(TObject *)
{
    FormCreate(nullptr);
    ShowMessage(QStringLiteral(
        "Ziehen Sie die beiden Markierungen an die Stelle, die den Rechtecksauschnitt links oben und rechts "
        "unten markieren. Bei Klick auf \"Vorschau\" wird das Bild in die Zwischenablage kopiert und eine "
        "Vorschau gezeigt. Sie können den Vorgang mit \"Zurück\" beliebig oft wiederholen oder das Bild in "
        "die Zwischenablage kopieren und das Programm beenden..\r\r"
        "Das Bild können Sie dann beispielsweise in \"Word\" kopieren oder mit \"Paint\" bearbeiten und in "
        "eine anderes Format (zum Beispiel \".bmp [ca. 1 MB] -> .jpg [ca. 15KB\"]) komprimieren.\r\r"
        "Achtung: Die Vorschau hat dasselbe Aussehen wie Ihr Bildschirm.\r"
        "                Links oben sehen Sie aber den Titel \"Vorschau\" und das Menu\r"
        "                \"Datei\" und \"Zurück\"."));
}

void TForm1::BTimerClick(TObject *)
{
    // The message comes first: a running countdown goes on ticking while it is open.
    ShowMessage(QStringLiteral(
        "In 10 Sekunten (bei einem weiteren Klick in 20 Sekunten etc.) wird der Kachelfang aufgenommen. "
        "Sie haben jetzt noch die Möglichkeit, Menüs aufzuklappen, Fenster sichtbar zu machen u.s.w., so dass "
        "auch dies aufs Bild kommt.\r\r"
        "(Das Problem, dass Fenster verschwinden, wenn Sie dieses Programm aktivieren, ist damit gelöst.)\r\r"
        "Zurücksetzten des Timers: Klick auf \"?\"!"));
    Timer1->setInterval(1000);
    if (BTimer->Caption() == QLatin1String("Timer")) {
        BTimer->setCaption(QStringLiteral("10"));
    } else {
        // Rounds up to a full ten before adding ten: 7 becomes 10 and then 20, and 10 itself
        // becomes 20.
        int n = StrToInt(BTimer->Caption());
        while (n % 10 != 0)
            n = n + 1;
        BTimer->setCaption(IntToStr(n + 10));
    }
}

void TForm1::Timer1Timer(TObject *)
{
    if (BTimer->Caption() == QLatin1String("Timer")) {
        BTimer->setCaption(QStringLiteral("10"));
        return;
    }
    const int n = StrToInt(BTimer->Caption());
    BTimer->setCaption(IntToStr(n - 1));
    // n is the value before this tick, so the windows vanish as the caption goes from 8 to 7,
    // leaving time to open menus.
    if (n < 9) {
        Form1->Hide();
        Form2->Hide();
        Form3->Hide();
    }
    // Comes one tick after the caption reached 0; the reset replaces the -1 just written.
    if (n == 0) {
        FormCreate(nullptr);
        BvorschauClick(nullptr);
    }
}

bool CaptureScreenRect(int x, int y, int width, int height, TBitmap &bitmap)
{
    if (width <= 0 || height <= 0)
        return true;
    bitmap.setWidth(width);
    bitmap.setHeight(height);
    const std::unique_ptr<TScreenDC> screen = TScreenDC::Get();
    if (!screen)
        return true;
    if (screen->PaletteBased()) {
        // Set before the pixels are copied. With no entries the bitmap keeps its own palette and
        // the copy still goes ahead.
        const QList<QRgb> entries = screen->SystemPaletteEntries(256);
        if (!entries.isEmpty())
            bitmap.setPalette(entries);
    }
    screen->CopyTo(bitmap, x, y, width, height);
    return false;
}
