#include "ConfTokenizer.h"

#include <cstring>

namespace {

bool isSkippedBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool endsWord(char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == ']';
}

bool isOptionChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}

String ConfTokenizer::quote(const String& value)
{
    const char* mark = std::strchr(value.data(), '"') && !std::strchr(value.data(), '\'') ? "'" : "\"";
    String text(mark);
    text.append(value);
    text.append(mark);
    return text;
}

ConfTokenKind ConfTokenizer::fail(String& token)
{
    token.clear();
    m_pos = m_line.length();
    return ConfTokenKind::Error;
}

String ConfTokenizer::rest() const
{
    return String(m_pos < m_line.length() ? m_line.data() + m_pos : "");
}

void ConfTokenizer::skipBlanks()
{
    for (;;) {
        char c = at(m_pos);
        if (isSkippedBlank(c)) {
            ++m_pos;
        } else if (c == '#') {
            while (at(m_pos) != 0 && at(m_pos) != '\n')
                ++m_pos;
        } else {
            return;
        }
    }
}

ConfTokenKind ConfTokenizer::readQuoted(String& token)
{
    char quote = at(m_pos);
    int start = m_pos + 1;
    int end = start;
    while (end < m_line.length() && m_line.data()[end] != quote)
        ++end;
    if (end >= m_line.length()) {
        m_pos = m_line.length();
        return ConfTokenKind::Error;
    }
    token.assign(m_line.data() + start, end - start);
    m_pos = end + 1;
    return ConfTokenKind::Word;
}

ConfTokenKind ConfTokenizer::readWord(String& token)
{
    token.clear();
    char c = at(m_pos);
    if (c == 0)
        return ConfTokenKind::End;
    if (c == '"' || c == '\'')
        return readQuoted(token);
    int start = m_pos;
    while (!endsWord(at(m_pos)))
        ++m_pos;
    token.assign(m_line.data() + start, m_pos - start);
    return ConfTokenKind::Word;
}

ConfTokenKind ConfTokenizer::next(String& token)
{
    token.clear();
    m_tokenStart = m_pos;
    skipBlanks();
    char c = at(m_pos);
    if (c == 0)
        return ConfTokenKind::End;
    if (c == '"' || c == '\'')
        return readWord(token) == ConfTokenKind::Word ? ConfTokenKind::Word : fail(token);
    if (c == '-') {
        int start = ++m_pos;
        while (isOptionChar(at(m_pos)))
            ++m_pos;
        token.assign(m_line.data() + start, m_pos - start);
        return ConfTokenKind::Option;
    }
    if (c == ':') {
        ++m_pos;
        return readWord(token) == ConfTokenKind::Word ? ConfTokenKind::OptionValue : fail(token);
    }
    if (c == '=') {
        ++m_pos;
        skipBlanks();
        return readWord(token) == ConfTokenKind::Word ? ConfTokenKind::VariableValue : fail(token);
    }
    if (c == '[') {
        ++m_pos;
        if (readWord(token) != ConfTokenKind::Word || at(m_pos) != ']')
            return fail(token);
        ++m_pos;
        return ConfTokenKind::Section;
    }
    int start = m_pos;
    readWord(token);
    // A ']', vertical tab or form feed here gives an empty word that does not move: a parse
    // loop would read it for ever, so it is a syntax error.
    if (m_pos == start)
        return fail(token);
    skipBlanks();
    if (at(m_pos) == '=')
        return ConfTokenKind::VariableName;
    return ConfTokenKind::Word;
}
