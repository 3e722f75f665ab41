#include "ConfSection.h"

#include "ConfTokenizer.h"
#include "ConfVariable.h"

int ConfSection::parse(ConfTokenizer& tokenizer, String& error)
{
    m_items.clear();
    String token;
    if (tokenizer.next(token) != ConfTokenKind::Section) {
        error = "Section name expected.";
        return 1;
    }
    m_name = token;
    return 0;
}

void ConfSection::print(FILE* file) const
{
    if (!m_name.isEmpty())
        std::fprintf(file, "[%s]\n", m_name.data());
    for (ListWalk<ConfItem> item(m_items); item; item.advance())
        (*item)->print(file);
}

int ConfSection::apply(ConfActions*, String&, int)
{
    return 2;
}

ConfVariable* ConfSection::findVariable(const char* name) const
{
    for (ListWalk<ConfItem> item(m_items); item; item.advance())
        if ((*item)->kind() == ConfKindVariable && (*item)->m_name.equals(name))
            return static_cast<ConfVariable*>(*item);
    return nullptr;
}

ConfItem* ConfSection::findByObject(const void* object) const
{
    for (ListWalk<ConfItem> item(m_items); item; item.advance())
        if ((*item)->m_object == object)
            return *item;
    return nullptr;
}
