#pragma once
// The program's modal boxes, captioned with the application's title and
// centred on the screen. Each returns only when the user has closed it.
#include <QString>

class QWidget;

// The plain message box: no icon, one OK button.
void ShowMessage(const QString &text);
// The default error display: stop icon, one OK button.
void ShowErrorBox(const QString &text);
// The error display for an error the program can mend: stop icon, "Ja" (the
// default) and "Nein"; true for "Ja".
bool ShowErrorQuestion(const QString &text);
// One-line input of at most 255 characters, preset with the default text, all of it
// selected; "OK" (Enter) and "Abbrechen" (Esc). Any way but "OK" gives the default back.
QString InputBox(const QString &caption, const QString &prompt, const QString &defaultText);

// For the layer's own dialogs: modal for the whole program, and in front of our
// stay-on-top windows.
void MakeModalInFront(QWidget &dialog);
// The text for a box on the screen: each word too wide for it (a long path)
// shortened in its middle, so that the box stays within the screen and a path
// keeps its start and its file name.
QString FitWordsToScreen(const QString &text, const QWidget &box);
