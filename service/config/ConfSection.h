#pragma once
#include "ConfItem.h"

class ConfVariable;

// "[name]" and the items that follow it.
class ConfSection : public ConfItem {
public:
    explicit ConfSection(const String& name) : ConfItem(name) {}

    int kind() const override { return ConfKindSection; }
    int parse(ConfTokenizer& tokenizer, String& error) override;
    void print(FILE* file) const override;
    int apply(ConfActions* actions, String& message, int flag) override;

    ConfVariable* findVariable(const char* name) const;
    ConfItem* findByObject(const void* object) const;

    ItemList m_items;
};
