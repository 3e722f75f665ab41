#pragma once
#include <cstdio>

#include "ItemList.h"
#include "String.h"
#include "XmlNode.h"

class ConfActions;
class ConfTokenizer;
class Configuration;

enum ConfItemKind : int {
    ConfKindSection = 0,
    ConfKindValue = 1,
    ConfKindVariable = 2,
    ConfKindCommand = 3,
};

// One line of the configuration: a section, a kept text, a variable or a command.
class ConfItem : public ListItem {
public:
    explicit ConfItem(const String& name) : m_name(name) {}
    ConfItem(const ConfItem&) = delete;
    ConfItem& operator=(const ConfItem&) = delete;
    ~ConfItem() override = default;

    virtual int kind() const = 0;
    // 0 parsed, 1 failed with `error` set.
    virtual int parse(ConfTokenizer& tokenizer, String& error) = 0;
    virtual void getResults(ItemList& out, String& text);
    virtual void print(FILE* file) const = 0;
    // 0 applied, 1 refused (`message` says why), 2 nothing to apply.
    virtual int apply(ConfActions* actions, String& message, int flag) = 0;
    virtual void removeFromXml(Configuration* configuration);

    // The runtime object that applying the item made (a target for a device item).
    void* m_object = nullptr;
    bool m_modified = true;
    // The element the item was read from or written to; null for text files.
    XmlNode m_element;
    String m_name;
};
