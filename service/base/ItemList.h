#pragma once
#include "String.h"

// Node of an intrusive circular doubly linked list; self-linked when in no list.
class ListItem {
public:
    ListItem() : m_prev(this), m_next(this) {}
    ListItem(const ListItem&) : ListItem() {}
    ListItem& operator=(const ListItem&) = delete;
    virtual ~ListItem() { unlink(); }

    bool isEmpty() const { return m_prev == this; }
    void insertBefore(ListItem* item);
    void insertAfter(ListItem* item);
    ListItem* unlink();

    ListItem* prev() const { return m_prev; }
    ListItem* next() const { return m_next; }

private:
    ListItem* m_prev;
    ListItem* m_next;
};

// Owning list head: its items are deleted when the list is cleared or destroyed.
class ItemList : public ListItem {
public:
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList(ItemList&& other) noexcept { moveFrom(other); }
    ~ItemList() override;

    ListItem* first() const { return next() == this ? nullptr : next(); }
    ListItem* last() const { return prev() == this ? nullptr : prev(); }
    // The item after `item`, or null at the end of the list.
    ListItem* after(const ListItem* item) const { return item->next() == this ? nullptr : item->next(); }
    void append(ListItem* item) { insertBefore(item); }
    void pushFront(ListItem* item) { insertAfter(item); }

    ListItem* popFront();
    int count() const;
    void clear();
    void moveFrom(ItemList& other);
};

// Typed walk over a list whose items are all of type T.
template <class T>
class ListWalk {
public:
    explicit ListWalk(const ItemList& list) : m_list(list), m_item(list.first()) {}
    T* operator*() const { return static_cast<T*>(m_item); }
    explicit operator bool() const { return m_item != nullptr; }
    void advance() { m_item = m_list.after(m_item); }

private:
    const ItemList& m_list;
    ListItem* m_item;
};

// A name/value pair; a value-only entry has an empty name.
class ParamItem : public ListItem {
public:
    ParamItem(const String& name, const String& value) : name(name), value(value) {}
    ParamItem(const ParamItem& other) : ListItem(), name(other.name), value(other.value) {}

    String name;
    String value;
};
