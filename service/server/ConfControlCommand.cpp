#include "ConfControlCommand.h"

#include "Configuration.h"

namespace {

struct AclEdit {
    const ParamItem* table = nullptr;
    const ParamItem* initiator = nullptr;
    const ParamItem* device = nullptr;
    bool add = false;
    bool remove = false;
};

AclEdit readOptions(const ItemList& arguments)
{
    AclEdit edit;
    for (ListWalk<ParamItem> walk(arguments); walk; walk.advance()) {
        const ParamItem* option = *walk;
        if (option->name.equals("table"))
            edit.table = option;
        else if (option->name.equals("initiator"))
            edit.initiator = option;
        else if (option->name.equals("device"))
            edit.device = option;
        else if (option->name.equals("add"))
            edit.add = option->value.equalsNoCase("yes");
        else if (option->name.equals("remove"))
            edit.remove = option->value.equalsNoCase("yes");
    }
    return edit;
}

bool given(const ParamItem* option)
{
    return option && !option->value.isEmpty();
}

XmlNode findNamed(const XmlNode& parent, const char* element, const char* name)
{
    return parent.selectFirst("*[name() = $element][@name = $name]", {{"element", element}, {"name", name}});
}

}

void ConfControlCommand::writeXml(Configuration* configuration, const String&)
{
    if (!configuration->canSave())
        return;
    XmlNode acl = configuration->groupElement("acl");
    if (!acl) {
        XmlNode root = configuration->configurationElement();
        acl = root ? root.getChild("acl", false) : XmlNode();
    }
    if (!acl)
        return;
    AclEdit edit = readOptions(m_arguments);
    if (!edit.table)
        return;
    bool byInitiator = edit.table->value.equals("initiators");
    if (!byInitiator && !edit.table->value.equals("devices"))
        return;
    const ParamItem* entryOption = byInitiator ? edit.initiator : edit.device;
    const ParamItem* ruleOption = byInitiator ? edit.device : edit.initiator;
    if (!given(entryOption))
        return;
    const char* entryElement = byInitiator ? "initiator" : "device";
    const char* ruleElement = byInitiator ? "device" : "initiator";

    XmlNode table = acl.selectFirst("*[name() = $table]", {{"table", edit.table->value.data()}});
    if (!table)
        table = acl.getChild(edit.table->value.data(), false);
    if (!table)
        return;
    XmlNode entry = findNamed(table, entryElement, entryOption->value.data());
    if (entry && edit.add)
        return;
    if (edit.remove) {
        if (entry && !given(ruleOption))
            entry.remove();
        else if (entry)
            findNamed(entry, ruleElement, ruleOption->value.data()).remove();
        configuration->save();
        return;
    }
    if (!entry) {
        entry = table.getChild(entryElement, false);
        if (!entry)
            return;
        entry.setAttribute("name", entryOption->value.data());
        if (edit.add) {
            configuration->save();
            return;
        }
    }
    if (ruleOption) {
        XmlNode old = findNamed(entry, ruleElement, ruleOption->value.data());
        if (old)
            old.remove();
    }
    XmlNode rule = entry.getChild(ruleElement, false);
    if (!rule)
        return;
    for (ListWalk<ParamItem> walk(m_arguments); walk; walk.advance()) {
        const ParamItem* option = *walk;
        if (option->name.isEmpty() || option->name.equals("table") || option->name.equals(entryElement))
            continue;
        rule.setAttribute(option->name.equals(ruleElement) ? "name" : option->name.data(), option->value.data());
    }
    configuration->save();
}
