#pragma once

class QMenu;

// One trace line with a menu's items as shown: "Tray menu: Add | - | [x] English | (off) Empty".
void TraceMenu(const char* name, const QMenu& menu);
