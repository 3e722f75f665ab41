#pragma once
#include "ConfItem.h"

// A command word followed by options (-name:value) and bare arguments, in one ordered list.
class ConfCommand : public ConfItem {
public:
    ConfCommand() : ConfItem(String()) {}
    // Takes over the items of `arguments`.
    ConfCommand(const String& word, ItemList& arguments);

    int kind() const override { return ConfKindCommand; }
    int parse(ConfTokenizer& tokenizer, String& error) override;
    void getResults(ItemList& out, String& text) override;
    void print(FILE* file) const override;
    int apply(ConfActions* actions, String& message, int flag) override;
    virtual void getArguments(ItemList& out, String& text);
    virtual void writeXml(Configuration* configuration, const String& section);

    // ParamItems: an option has its name, a bare argument an empty name.
    ItemList m_arguments;
    ItemList m_results;
    String m_result;
};
