#include "LogPeer.h"

namespace {

thread_local uint32_t threadPeer = 0;

}

uint32_t logPeer()
{
    return threadPeer;
}

LogPeerScope::LogPeerScope(uint32_t address) : m_previous(threadPeer)
{
    threadPeer = address;
}

LogPeerScope::~LogPeerScope()
{
    threadPeer = m_previous;
}
