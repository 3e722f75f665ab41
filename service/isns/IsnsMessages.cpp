#include "IsnsMessages.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t ProtocolIscsi = 2;

void begin(IsnsPdu& pdu, uint16_t function, bool replace, uint16_t transactionId)
{
    pdu.setFunction(function);
    pdu.setFlags(true, true, replace, transactionId);
}

void appendNode(IsnsPdu& pdu, const IsnsRecord& record)
{
    pdu.appendText(IsnsTagIscsiName, record.name);
    pdu.appendNumber(IsnsTagNodeType, record.nodeType);
    pdu.appendText(IsnsTagAlias, record.alias);
}

// One "a.b.c.d:port" item as an IPv4 value in host byte order and a port.
bool parsePortal(const std::string& item, uint32_t& address, uint32_t& port)
{
    unsigned a, b, c, d, p;
    char end;
    if (std::sscanf(item.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &end) != 5)
        return false;
    if (a > 255 || b > 255 || c > 255 || d > 255 || p > 65535)
        return false;
    address = a << 24 | b << 16 | c << 8 | d;
    port = p;
    return true;
}

}

void buildEntityDeregistration(IsnsPdu& pdu, const IsnsRecord& record, uint16_t transactionId)
{
    begin(pdu, IsnsPdu::FunctionDevDereg, true, transactionId);
    pdu.appendText(IsnsTagIscsiName, record.name);
    pdu.appendDelimiter();
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendText(IsnsTagIscsiName, record.name);
}

void buildEntityRegistration(IsnsPdu& pdu, const IsnsRecord& record, uint16_t transactionId)
{
    begin(pdu, IsnsPdu::FunctionDevAttrReg, true, transactionId);
    pdu.appendText(IsnsTagIscsiName, record.name);
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendDelimiter();
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendNumber(IsnsTagEntityProtocol, ProtocolIscsi);
    pdu.appendAddress(IsnsTagPortalAddress, record.portalAddress);
    pdu.appendNumber(IsnsTagPortalPort, record.portalPort);
    appendNode(pdu, record);
}

void buildNodeRegistration(IsnsPdu& pdu, const char* sourceName, const IsnsRecord& record, uint16_t transactionId)
{
    begin(pdu, IsnsPdu::FunctionDevAttrReg, false, transactionId);
    pdu.appendText(IsnsTagIscsiName, sourceName);
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendDelimiter();
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendNumber(IsnsTagEntityProtocol, ProtocolIscsi);
    appendNode(pdu, record);
}

void buildNodeDeregistration(IsnsPdu& pdu, const char* name, uint16_t transactionId)
{
    begin(pdu, IsnsPdu::FunctionDevDereg, false, transactionId);
    pdu.appendText(IsnsTagIscsiName, name);
    pdu.appendDelimiter();
    pdu.appendText(IsnsTagIscsiName, name);
}

void buildPortalRegistration(IsnsPdu& pdu, const IsnsRecord& record, const char* portals, uint16_t transactionId)
{
    begin(pdu, IsnsPdu::FunctionDevAttrReg, false, transactionId);
    pdu.appendText(IsnsTagIscsiName, record.name);
    pdu.appendText(IsnsTagEntityId, record.entityId);
    pdu.appendDelimiter();
    pdu.appendText(IsnsTagEntityId, record.entityId);
    const char* item = portals;
    while (*item) {
        const char* comma = std::strchr(item, ',');
        size_t length = comma ? size_t(comma - item) : std::strlen(item);
        IsnsAddress address;
        address.kind = IsnsAddressKind::Ipv4;
        uint32_t port = 0;
        if (parsePortal(std::string(item, length), address.ipv4, port)) {
            pdu.appendAddress(IsnsTagPortalAddress, address);
            pdu.appendNumber(IsnsTagPortalPort, port);
        }
        item += comma ? length + 1 : length;
    }
}
