#include "MessageBox.h"

#include "ModalLoop.h"
#include "WinIds.h"

#include <QMessageBox>

namespace {

QMessageBox::Icon iconOf(unsigned type)
{
    switch (type & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButtons buttonsOf(unsigned type)
{
    switch (type & 0xF) {
    case MB_OKCANCEL: return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_YESNO: return QMessageBox::Yes | QMessageBox::No;
    default: return QMessageBox::Ok;
    }
}

int resultOf(QMessageBox::StandardButton button, unsigned type)
{
    switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    default: return (type & 0xF) == MB_YESNO ? IDNO : (type & 0xF) == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
}

}

int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned type)
{
    QMessageBox box(iconOf(type), caption, text, buttonsOf(type), parent);
    CModalLoop loop;
    QObject::connect(&box, &QMessageBox::finished, [&loop] { loop.End(0); });
    box.open();
    loop.Run();
    auto* clicked = box.clickedButton();
    return resultOf(clicked ? box.standardButton(clicked) : QMessageBox::NoButton, type);
}
