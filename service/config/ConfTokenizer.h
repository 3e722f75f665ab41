#pragma once
#include "String.h"

enum class ConfTokenKind : int {
    Section = 0,
    Word = 1,
    Option = 2,
    OptionValue = 3,
    VariableName = 4,
    VariableValue = 5,
    End = 6,
    Error = 7,
};

// Cuts one configuration or control line into tokens.
class ConfTokenizer {
public:
    explicit ConfTokenizer(const char* line) : m_line(line) {}

    // The value as a quoted text that next() reads back unchanged: in double quotes, or in
    // single quotes when it holds a double quote (there are no escapes).
    static String quote(const String& value);

    ConfTokenKind next(String& token);
    // The line from the read position to its end.
    String rest() const;
    void skipBlanks();
    ConfTokenKind readWord(String& token);

    // Back to where the last next() began, so an item can parse the line from that token.
    void rewind() { m_pos = m_tokenStart; }
    void restart() { m_pos = m_tokenStart = 0; }

private:
    char at(int index) const { return index < m_line.length() ? m_line.data()[index] : 0; }
    ConfTokenKind fail(String& token);
    ConfTokenKind readQuoted(String& token);

    String m_line;
    int m_pos = 0;
    int m_tokenStart = 0;
};
