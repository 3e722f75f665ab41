#include "IsnsClient.h"

#include "IsnsMessages.h"

IsnsClient::IsnsClient(const char* host, uint16_t port)
{
    IsnsRecord::copyText(m_server.host, host);
    m_server.port = port;
}

int IsnsClient::connect()
{
    return m_transport.connect(m_server);
}

void IsnsClient::disconnect()
{
    m_transport.disconnect();
}

int IsnsClient::exchange(IsnsPdu& pdu)
{
    m_lastStatus = -1;
    ++m_transactionId;
    if (!m_transport.send(pdu))
        return 1;
    pdu.reset();
    if (!m_transport.receive(pdu))
        return 1;
    if (!pdu.isResponse())
        return 3;
    m_lastStatus = pdu.status();
    return m_lastStatus != 0 ? 2 : 0;
}

int IsnsClient::registerEntity(const IsnsRecord& record)
{
    IsnsPdu deregistration;
    buildEntityDeregistration(deregistration, record, m_transactionId);
    exchange(deregistration);
    IsnsPdu registration;
    buildEntityRegistration(registration, record, m_transactionId);
    return exchange(registration);
}

int IsnsClient::registerNode(const char* registeredName, const IsnsRecord& record)
{
    IsnsPdu pdu;
    buildNodeRegistration(pdu, registeredName, record, m_transactionId);
    return exchange(pdu);
}

int IsnsClient::deregisterNode(const char* name)
{
    IsnsPdu pdu;
    buildNodeDeregistration(pdu, name, m_transactionId);
    return exchange(pdu);
}

int IsnsClient::addPortals(const IsnsRecord& record, const char* portals)
{
    IsnsPdu pdu;
    buildPortalRegistration(pdu, record, portals, m_transactionId);
    return exchange(pdu);
}
