#include "AclNames.h"
#include "ConfSettings.h"
#include "Configuration.h"
#include "LogMessage.h"

namespace {

struct AclTable {
    const char* table;
    const char* entry;
    const char* rule;
    const char* entryColumn;
    const char* ruleColumn;
};

const AclTable InitiatorsTable = {"initiators", "initiator", "device", "InitiatorName", "DeviceName"};
const AclTable DevicesTable = {"devices", "device", "initiator", "DeviceName", "InitiatorName"};

void logNoAcl()
{
    LOG(3, LogConf, "XML configuration file is not used - ACL is not supported.\n");
}

bool hasRule(const XmlNode& entry, const AclTable& table, const char* name, const char* access)
{
    for (const XmlNode& rule : aclNamed(entry, table.rule, name))
        if (rule.attribute("access") == access)
            return true;
    return false;
}

void addRow(ItemList& rows, const char* name, const std::string& value)
{
    rows.append(new ParamItem(String(name), String(value.c_str())));
}

}

bool Configuration::checkAccess(const char* initiator, const char* device) const
{
    if (!m_document) {
        logNoAcl();
        return true;
    }
    bool allow = AccessPolicy.equalsNoCase("allow");
    const char* counting = allow ? "no" : "yes";
    bool byInitiator = AclMode.equalsNoCase("initiators");
    const AclTable& table = byInitiator ? InitiatorsTable : DevicesTable;
    const char* entryName = byInitiator ? initiator : device;
    const char* ruleName = byInitiator ? device : initiator;
    XmlNode tableElement = groupElement("acl").selectFirst("*[name() = $table]", {{"table", table.table}});
    // Entries for two spellings of one drive are one entry: a rule in either counts.
    for (const XmlNode& entry : tableElement ? aclNamed(tableElement, table.entry, entryName) : XmlNodeList())
        if (hasRule(entry, table, "*", counting) || hasRule(entry, table, ruleName, counting))
            return !allow;
    return allow;
}

void Configuration::getAclTable(ItemList& rows) const
{
    if (!m_document) {
        logNoAcl();
        return;
    }
    XmlNode acl = groupElement("acl");
    for (const AclTable* table : {&InitiatorsTable, &DevicesTable}) {
        XmlNodeList entries = acl.select("*[name() = $table]/*[name() = $entry]",
                                         {{"table", table->table}, {"entry", table->entry}});
        for (const XmlNode& entry : entries) {
            XmlNodeList rules = entry.select("*[name() = $rule]", {{"rule", table->rule}});
            if (rules.empty()) {
                addRow(rows, "TableName", table->table);
                addRow(rows, table->entryColumn, entry.attribute("name"));
            }
            for (const XmlNode& rule : rules) {
                addRow(rows, "TableName", table->table);
                addRow(rows, table->entryColumn, entry.attribute("name"));
                addRow(rows, table->ruleColumn, rule.attribute("name"));
                addRow(rows, "AllowAccess", rule.attribute("access"));
            }
        }
    }
}

void Configuration::removeAclEntry(const char* device)
{
    XmlNodeList elements = groupElement("acl").select(".//device");
    // Inner elements go first, so no handle outlives an element removed with its parent.
    for (auto element = elements.rbegin(); element != elements.rend(); ++element)
        if (aclNames(*element, device))
            element->remove();
}
