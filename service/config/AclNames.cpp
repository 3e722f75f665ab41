#include "AclNames.h"

#include "DeviceName.h"

bool aclNames(const XmlNode& element, const char* name)
{
    std::string own = element.attribute("name");
    if (element.name() == "device")
        return sameDeviceName(String(own.c_str()), String(name));
    return own == name;
}

XmlNodeList aclNamed(const XmlNode& parent, const char* element, const char* name)
{
    XmlNodeList named;
    for (const XmlNode& child : parent.select("*[name() = $element]", {{"element", element}}))
        if (aclNames(child, name))
            named.push_back(child);
    return named;
}
