#pragma once
// Hooks for the fuzzers and tests, never used by the program itself.
#include <QString>

// Lets a function answer every input box in place of the user (null: the box
// again); the box is then not shown. For the fuzzers, which type thousands of
// answers a second.
void SetInputBoxAnswer(QString (*answer)(const QString &defaultText));

// For the tests that drive the built program from outside: with
// KACHELFANG_TEST_LABELS naming a file, every window of ours appends there,
// each time it is shown, one line for each text it draws on its controls:
// the window's title, the kind of control, the text, how wide the text is in
// the control's font and how wide the room is that the control draws it in,
// separated by tabs.
void ReportLabels(const QString &file);
