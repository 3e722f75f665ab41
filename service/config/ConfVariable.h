#pragma once
#include "ConfItem.h"

// "name = value"; applying it sets the setting of that key.
class ConfVariable : public ConfItem {
public:
    ConfVariable(const String& name, const String& value) : ConfItem(name), m_value(value) {}

    int kind() const override { return ConfKindVariable; }
    int parse(ConfTokenizer& tokenizer, String& error) override;
    void print(FILE* file) const override;
    int apply(ConfActions* actions, String& message, int flag) override;

    void setValue(const String& value);

    String m_value;
};
