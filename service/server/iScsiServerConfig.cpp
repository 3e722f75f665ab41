#include "iScsiServer.h"

#include "LogMessage.h"

bool iScsiServer::readConfig()
{
    FUNC_TRACE("iScsiServer::readConfig");
    CritSectionLock guard(m_lock);
    return ::readConfig(m_config, this);
}

void iScsiServer::applyConfig()
{
    CritSectionLock guard(m_lock);
    m_config.applyObjects(this);
}
