#pragma once
#include <cstdint>

#include "IsnsPdu.h"
#include "IsnsRecord.h"

// Attribute tags of RFC 4171 that the registrations use.
enum IsnsTag : uint32_t {
    IsnsTagEntityId = 1,
    IsnsTagEntityProtocol = 2,
    IsnsTagPortalAddress = 16,
    IsnsTagPortalPort = 17,
    IsnsTagIscsiName = 32,
    IsnsTagNodeType = 33,
    IsnsTagAlias = 34,
};

// The request PDUs of the registrations, each into a fresh PDU with the given transaction id.
void buildEntityDeregistration(IsnsPdu& pdu, const IsnsRecord& record, uint16_t transactionId);
void buildEntityRegistration(IsnsPdu& pdu, const IsnsRecord& record, uint16_t transactionId);
// A further node of the entity, named as source by a node registered before it.
void buildNodeRegistration(IsnsPdu& pdu, const char* sourceName, const IsnsRecord& record, uint16_t transactionId);
void buildNodeDeregistration(IsnsPdu& pdu, const char* name, uint16_t transactionId);
// Portals from a text of comma-separated "a.b.c.d:port" items; an item that is not one is skipped.
void buildPortalRegistration(IsnsPdu& pdu, const IsnsRecord& record, const char* portals, uint16_t transactionId);
