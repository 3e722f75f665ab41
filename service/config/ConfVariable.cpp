#include "ConfVariable.h"

#include "ConfKeys.h"
#include "ConfSecrets.h"
#include "ConfTokenizer.h"
#include "LogMessage.h"

int ConfVariable::parse(ConfTokenizer& tokenizer, String& error)
{
    String token;
    if (tokenizer.next(token) != ConfTokenKind::VariableName) {
        error = "Variable name expected.";
        return 1;
    }
    m_name = token;
    if (tokenizer.next(token) != ConfTokenKind::VariableValue) {
        error = "Variable value expected.";
        return 1;
    }
    m_value = token;
    LOG(1, LogConf, "'%s' = '%s'", m_name.data(), shownValue(m_value, isSecretKey(m_name)));
    return 0;
}

void ConfVariable::print(FILE* file) const
{
    String shown(shownValue(m_value, isSecretKey(m_name)));
    std::fprintf(file, "%s = %s\n", m_name.data(), ConfTokenizer::quote(shown).data());
}

int ConfVariable::apply(ConfActions* actions, String& message, int)
{
    m_modified = false;
    return applyConfKey(m_name, m_value, actions, message);
}

void ConfVariable::setValue(const String& value)
{
    m_value = value;
    m_modified = true;
}
