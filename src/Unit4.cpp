#include "Unit4.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

TForm4 *Form4 = nullptr;

TForm4::TForm4(QWidget *parent) : TForm(parent)
{
    setupUi(this);
}

void TForm4::Zurck1Click(TObject *)
{
    Form1->Show();
    Form2->Show();
    Form3->Show();
    Form4->Hide();
}
