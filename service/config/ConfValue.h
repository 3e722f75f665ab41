#pragma once
#include "ConfItem.h"

// A line kept as it stands: empty lines, comments and lines that did not parse.
class ConfValue : public ConfItem {
public:
    explicit ConfValue(const String& text) : ConfItem(text) {}

    int kind() const override { return ConfKindValue; }
    int parse(ConfTokenizer& tokenizer, String& error) override;
    void print(FILE* file) const override;
    int apply(ConfActions* actions, String& message, int flag) override;
};
