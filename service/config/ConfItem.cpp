#include "ConfItem.h"

#include "Configuration.h"

void ConfItem::getResults(ItemList&, String&)
{
}

void ConfItem::removeFromXml(Configuration* configuration)
{
    if (!m_element)
        return;
    m_element.remove();
    configuration->save();
}
