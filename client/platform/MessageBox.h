#pragma once

#include <QString>

class QWidget;

// Message box types and icons, combined with |.
enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
};

// Runs the box in a nested loop and returns IDOK, IDCANCEL, IDYES or IDNO.
int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned type);
