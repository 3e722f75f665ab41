#include "ItemList.h"

#include "LogMessage.h"

void ListItem::insertBefore(ListItem* item)
{
    if (!item) {
        ASSERT(item);
        return;
    }
    ASSERT(item->isEmpty());
    item->m_prev = m_prev;
    item->m_next = this;
    m_prev->m_next = item;
    m_prev = item;
}

void ListItem::insertAfter(ListItem* item)
{
    if (!item) {
        ASSERT(item);
        return;
    }
    ASSERT(item->isEmpty());
    item->m_next = m_next;
    item->m_prev = this;
    m_next->m_prev = item;
    m_next = item;
}

ListItem* ListItem::unlink()
{
    ListItem* following = m_next;
    m_prev->m_next = m_next;
    m_next->m_prev = m_prev;
    m_prev = m_next = this;
    return following;
}

ItemList::~ItemList()
{
    clear();
}

ListItem* ItemList::popFront()
{
    if (isEmpty())
        return nullptr;
    ListItem* item = next();
    if (!item) {
        ASSERT(item);
        return nullptr;
    }
    item->unlink();
    return item;
}

int ItemList::count() const
{
    int n = 0;
    for (const ListItem* item = next(); item != this; item = item->next())
        ++n;
    return n;
}

void ItemList::clear()
{
    while (ListItem* item = popFront())
        delete item;
}

void ItemList::moveFrom(ItemList& other)
{
    ASSERT(isEmpty());
    while (ListItem* item = other.popFront())
        append(item);
}
