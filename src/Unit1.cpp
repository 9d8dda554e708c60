#include "Unit1.h"
#include "Dialogs.h"

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *parent) : TForm(parent)
{
    setupUi(this);
}

// The countdown reset: the caption and the interval are the countdown's whole state.
void TForm1::FormCreate(TObject *)
{
    BTimer->setCaption(QStringLiteral("Timer"));
    Timer1->setInterval(0);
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
