#include "ConfValue.h"

#include "ConfTokenizer.h"

int ConfValue::parse(ConfTokenizer& tokenizer, String&)
{
    m_name = tokenizer.rest();
    return 0;
}

void ConfValue::print(FILE* file) const
{
    std::fprintf(file, "%s\n", m_name.data());
}

int ConfValue::apply(ConfActions*, String&, int)
{
    m_modified = false;
    return 0;
}
