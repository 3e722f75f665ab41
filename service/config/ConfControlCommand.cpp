#include "ConfControlCommand.h"

#include "AclNames.h"
#include "Configuration.h"

namespace {

// One acl command: which table, which entry, which rule, and what to do.
struct AclEdit {
    const ParamItem* table = nullptr;
    const ParamItem* initiator = nullptr;
    const ParamItem* device = nullptr;
    bool add = false;
    bool remove = false;

    bool byInitiator() const { return table->value.equals("initiators"); }
    const ParamItem* entry() const { return byInitiator() ? initiator : device; }
    const ParamItem* rule() const { return byInitiator() ? device : initiator; }
    const char* entryElement() const { return byInitiator() ? "initiator" : "device"; }
    const char* ruleElement() const { return byInitiator() ? "device" : "initiator"; }
};

bool given(const ParamItem* option)
{
    return option && !option->value.isEmpty();
}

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

bool isComplete(const AclEdit& edit)
{
    if (!edit.table || (!edit.table->value.equals("initiators") && !edit.table->value.equals("devices")))
        return false;
    return given(edit.entry());
}

XmlNode tableElement(Configuration& configuration, const AclEdit& edit)
{
    XmlNode acl = configuration.madeGroupElement("acl");
    if (!acl)
        return XmlNode();
    const char* name = edit.table->value.data();
    XmlNode table = acl.selectFirst("*[name() = $table]", {{"table", name}});
    return table ? table : acl.getChild(name, false);
}

// The rules of that name in every entry of the edit's name: another spelling of a drive left
// behind would still count.
void removeRules(const XmlNodeList& entries, const AclEdit& edit)
{
    for (const XmlNode& entry : entries)
        for (XmlNode rule : aclNamed(entry, edit.ruleElement(), edit.rule()->value.data()))
            rule.remove();
}

void removeEntriesOrRules(XmlNodeList& entries, const AclEdit& edit)
{
    if (given(edit.rule())) {
        removeRules(entries, edit);
        return;
    }
    for (XmlNode& entry : entries)
        entry.remove();
}

// The new rule takes every option but the table and the entry; the rule's own option is its name.
bool replaceRule(const XmlNodeList& entries, const AclEdit& edit, const ItemList& arguments)
{
    if (edit.rule())
        removeRules(entries, edit);
    XmlNode entry = entries.front();
    XmlNode rule = entry.getChild(edit.ruleElement(), false);
    if (!rule)
        return false;
    for (ListWalk<ParamItem> walk(arguments); walk; walk.advance()) {
        const ParamItem* option = *walk;
        if (option->name.isEmpty() || option->name.equals("table") || option->name.equals(edit.entryElement()))
            continue;
        const char* name = option->name.equals(edit.ruleElement()) ? "name" : option->name.data();
        rule.setAttribute(name, option->value.data());
    }
    return true;
}

}

void ConfControlCommand::writeXml(Configuration* configuration, const String&)
{
    if (!configuration->canSave())
        return;
    AclEdit edit = readOptions(m_arguments);
    if (!isComplete(edit))
        return;
    XmlNode table = tableElement(*configuration, edit);
    if (!table)
        return;
    XmlNodeList entries = aclNamed(table, edit.entryElement(), edit.entry()->value.data());
    if (!entries.empty() && edit.add)
        return;
    if (edit.remove) {
        removeEntriesOrRules(entries, edit);
        configuration->save();
        return;
    }
    if (entries.empty()) {
        XmlNode entry = table.getChild(edit.entryElement(), false);
        if (!entry)
            return;
        entry.setAttribute("name", edit.entry()->value.data());
        if (edit.add) {
            configuration->save();
            return;
        }
        entries.push_back(entry);
    }
    if (replaceRule(entries, edit, m_arguments))
        configuration->save();
}
