#pragma once
#include "XmlNode.h"

// An element of the access control tables names its side with the attribute `name`: a
// `device` element in any spelling of the drive, an `initiator` element by its exact text.
bool aclNames(const XmlNode& element, const char* name);

// The child elements `element` of `parent` that name `name`, in document order.
XmlNodeList aclNamed(const XmlNode& parent, const char* element, const char* name);
