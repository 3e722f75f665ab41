#pragma once
#include "ItemList.h"

// A list entry that holds one name.
class NameItem : public ListItem {
public:
    explicit NameItem(const String& name) : name(name) {}

    String name;
};
