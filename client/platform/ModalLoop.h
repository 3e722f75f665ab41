#pragma once

#include <QEventLoop>

// A nested event loop in place of a modal message loop: the tray and every other window stay
// live while a dialog runs, which QDialog::exec() would not give.
class CModalLoop {
public:
    int Run();
    void End(int result);
    bool IsRunning() const { return m_loop != nullptr; }

private:
    QEventLoop* m_loop = nullptr;
    int m_result = 0;
};
