#include "Configuration.h"

#include <cstring>
#include <iterator>

#include "ConfActions.h"
#include "ConfCommand.h"
#include "ConfSettings.h"
#include "ConfTokenizer.h"
#include "ConfValue.h"
#include "ConfVariable.h"
#include "LogMessage.h"
#include "PasswordDigest.h"

namespace {

struct ApplyStep {
    const char* section;
    int kind;
    const char* word;
    int flag;
};

const ApplyStep ApplyOrder[] = {
    {"parameters", ConfKindVariable, nullptr, 0},
    {"initiators", ConfKindVariable, nullptr, 0},
    {"plugins", ConfKindCommand, "addplugin", 0},
    {"devices", ConfKindCommand, "add", ConfFromFile},
    {"permissions", ConfKindCommand, "allow", ConfFromFile},
    {"notifications", ConfKindCommand, "notification", 0},
    {"acl", ConfKindVariable, nullptr, 0},
};

constexpr int SettingsSteps = 2;

bool matches(const ApplyStep& step, const ConfItem& item)
{
    if (!item.m_modified || item.kind() != step.kind)
        return false;
    return !step.word || item.m_name.equals(step.word);
}

// The iSNS server starts registering the moment it is set, so it waits for applyObjects.
bool hasOutsideEffect(const ConfItem& item)
{
    return item.kind() == ConfKindVariable && item.m_name.equalsNoCase("iSnsServer");
}

ConfItem* makeItem(ConfTokenKind kind, const char* line)
{
    switch (kind) {
    case ConfTokenKind::Section:
        return new ConfSection(String());
    case ConfTokenKind::Word:
        return new ConfCommand();
    case ConfTokenKind::VariableName:
        return new ConfVariable(String(), String());
    default:
        return new ConfValue(String(line));
    }
}

}

ConfSection* Configuration::findSection(const char* name) const
{
    for (ListWalk<ConfSection> section(m_sections); section; section.advance())
        if ((*section)->m_name.equals(name))
            return *section;
    return nullptr;
}

ConfSection* Configuration::findOrAddSection(const char* name)
{
    ConfSection* section = findSection(name);
    if (!section) {
        section = new ConfSection(String(name));
        m_sections.append(section);
    }
    return section;
}

ConfItem* Configuration::findByObject(const void* object) const
{
    for (ListWalk<ConfSection> section(m_sections); section; section.advance()) {
        if ((*section)->m_object == object)
            return *section;
        if (ConfItem* item = (*section)->findByObject(object))
            return item;
    }
    return nullptr;
}

ConfItem* Configuration::parseLine(const char* line)
{
    ConfTokenizer tokenizer(line);
    String token;
    ConfTokenKind kind = tokenizer.next(token);
    tokenizer.rewind();
    ConfItem* item = makeItem(kind, line);
    String error;
    if (item->parse(tokenizer, error) != 0) {
        LOG_ALWAYS(LogConf, "%s.", error.data());
        delete item;
        tokenizer.restart();
        item = new ConfValue(String(line));
        item->parse(tokenizer, error);
    }
    if (item->kind() == ConfKindSection) {
        m_current = findOrAddSection(item->m_name.data());
        delete item;
        return m_current;
    }
    if (!m_current)
        m_current = findOrAddSection("");
    m_current->m_items.append(item);
    return item;
}

void Configuration::applySettings(ConfActions* actions)
{
    static const int8_t StartPriorities[4] = {1, 1, 2, 0};
    for (int i = 0; i < 4; ++i)
        ThreadPriority[i] = StartPriorities[i];
    applySteps(actions, true);
}

void Configuration::applyObjects(ConfActions* actions)
{
    saveDigestedPassword();
    applySteps(actions, false);
}

void Configuration::applySteps(ConfActions* actions, bool settingsOnly)
{
    int steps = settingsOnly ? SettingsSteps : int(std::size(ApplyOrder));
    for (int i = 0; i < steps; ++i) {
        const ApplyStep& step = ApplyOrder[i];
        ConfSection* section = findSection(step.section);
        if (!section)
            continue;
        for (ListWalk<ConfItem> walk(section->m_items); walk; walk.advance()) {
            ConfItem& item = **walk;
            if (!matches(step, item) || (settingsOnly && hasOutsideEffect(item)))
                continue;
            if (i == 0 && item.m_name.equals("Password")) {
                applyPassword(static_cast<ConfVariable&>(item), actions);
                continue;
            }
            String message;
            item.apply(actions, message, step.flag);
        }
    }
}

// A password written in clear is replaced by its digest, in the tree at once and in the file
// with the objects: a second instance that is refused its port must leave the file alone.
void Configuration::applyPassword(ConfVariable& variable, ConfActions* actions)
{
    // An empty password stays empty, so that no digest of nothing can ever log on.
    if (!variable.m_value.isEmpty() && std::strncmp(variable.m_value.data(), "##", 2) != 0) {
        variable.setValue(digestPassword(variable.m_value));
        m_passwordUnsaved = true;
    }
    String message;
    variable.apply(actions, message, 0);
}

void Configuration::saveDigestedPassword()
{
    if (!m_passwordUnsaved)
        return;
    m_passwordUnsaved = false;
    ConfSection* parameters = findSection("parameters");
    ConfVariable* password = parameters ? parameters->findVariable("Password") : nullptr;
    if (password)
        saveVariable(password, String("parameters"));
}
