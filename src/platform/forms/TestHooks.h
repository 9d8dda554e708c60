#pragma once
// Hooks for the fuzzers and tests, never used by the program itself.
#include <QString>

// Lets a function answer every input box in place of the user (null: the box
// again); the box is then not shown. For the fuzzers, which type thousands of
// answers a second.
void SetInputBoxAnswer(QString (*answer)(const QString &defaultText));
