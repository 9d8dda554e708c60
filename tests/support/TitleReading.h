#pragma once
// Text read off the screen by OCR, as the user sees it: window titles whole or cut.
#include <QImage>
#include <QString>
#include <xcb/xcb.h>

namespace kt {

// What a picture of one line of text reads, by OCR (tesseract, German), its
// blanks squeezed: each of the ways it has to bring the text out gives a
// reading of its own, separated by " / "; empty when none reads anything.
QString readLine(const QImage &picture);
// What the title bar of a window shows, read from the screen.
QString xTitleShown(xcb_window_t client);
// Whether text read by OCR holds the title whole: each of its words, with
// its first and last letters and as many letters between as it has. A letter
// between them may be misread (Verqrößern), one may follow its last one
// (Verkleinernn), and dots and capitals come from the OCR at times
// (kachelfäng, k.acheltang, Kachelfang); a title cut short, or cut in its
// middle, does not pass.
bool readsWhole(const QString &shown, const QString &title);

} // namespace kt
