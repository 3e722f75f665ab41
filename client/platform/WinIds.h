#pragma once

// The command and result ids that the dialogs and sheets answer with.
enum : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDHELP = 9,
    IDYES = 6,
    IDNO = 7,
    ID_WIZBACK = 12323,
    ID_WIZNEXT = 12324,
    ID_WIZFINISH = 12325,
};

// Wizard button masks.
enum : unsigned {
    PSWIZB_BACK = 1,
    PSWIZB_NEXT = 2,
    PSWIZB_FINISH = 4,
};

constexpr unsigned WM_USER = 0x400;
