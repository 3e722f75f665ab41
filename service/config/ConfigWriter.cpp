#include <cstring>

#include "ConfVariable.h"
#include "Configuration.h"
#include "LogMessage.h"

namespace {

const char* subGroupOf(const String& key)
{
    static const struct {
        const char* group;
        const char* keys[8];
    } Groups[] = {
        {"logging", {"LogLevel", "LogMask"}},
        {"connections", {"Port", "Interface", "CtlPort", "CtlInterface", "BCastEnable", "BCastInterface", "BCastPort"}},
        {"authentication", {"Login", "Password", "CtlAuthMode", "CtlAuthServerName", "CtlAuthServerSecret",
                            "CtlAuthClientName", "CtlAuthClientSecret"}},
    };
    for (const auto& group : Groups)
        for (const char* name : group.keys)
            if (name && key.equals(name))
                return group.group;
    return "options";
}

bool isAclKey(const String& key)
{
    return key.equals("AccessPolicy") || key.equals("AclMode");
}

}

bool Configuration::canSave() const
{
    if (m_document)
        return true;
    LOG(3, LogConf, "XML configuration file is not used. Configuration changes can't be saved.\n");
    return false;
}

bool Configuration::save()
{
    if (!canSave())
        return false;
    std::string error;
    if (m_document->save(m_fileName.data(), error) != 0) {
        LOG_ALWAYS(LogConf, "*ERROR* Saving configuration file '%s' failed: %s", m_fileName.data(), error.c_str());
        return false;
    }
    return true;
}

XmlNode Configuration::configurationElement() const
{
    return m_document ? m_document->document().selectFirst("//configuration") : XmlNode();
}

XmlNode Configuration::groupElement(const char* group) const
{
    if (!m_document)
        return XmlNode();
    return m_document->document().selectFirst("//configuration/*[name() = $group]", {{"group", group}});
}

XmlNode Configuration::madeGroupElement(const char* group)
{
    XmlNode found = groupElement(group);
    if (found)
        return found;
    XmlNode root = configurationElement();
    return root ? root.getChild(group, false) : XmlNode();
}

void Configuration::saveVariable(ConfVariable* variable, const String& section)
{
    if (!canSave())
        return;
    const String& key = variable->m_name;
    XmlNode target;
    String path;
    if (isAclKey(key)) {
        target = madeGroupElement("acl");
        path = "acl";
    } else {
        const char* subGroup = subGroupOf(key);
        XmlNode group = madeGroupElement(section.data());
        target = group ? group.selectFirst("*[name() = $group]", {{"group", subGroup}}) : XmlNode();
        if (group && !target)
            target = group.getChild(subGroup, false);
        path = section + "/" + subGroup;
    }
    if (!target) {
        LOG(1, LogConf, "Error opening configuration element '%s'.", path.data());
        return;
    }
    if (key.equals("iSnsServer") && variable->m_value.length() == 3) {
        XmlNode element = target.selectFirst("*[name() = $key]", {{"key", key.data()}});
        if (element && element.remove())
            save();
        return;
    }
    XmlNode element = target.getChild(key.data(), true);
    if (!element) {
        LOG(1, LogConf, "Error opening configuration element '%s'.", (path + "/" + key).data());
        return;
    }
    element.setAttribute("value", variable->m_value.data());
    variable->m_element = element;
    save();
}
