#include "ModalLoop.h"

int CModalLoop::Run()
{
    QEventLoop loop;
    QEventLoop* outer = m_loop;
    m_loop = &loop;
    loop.exec(QEventLoop::DialogExec);
    m_loop = outer;
    return m_result;
}

void CModalLoop::End(int result)
{
    m_result = result;
    if (m_loop)
        m_loop->exit();
}
