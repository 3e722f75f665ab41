#include "SmtpData.h"

std::string smtpDataText(const std::string& body)
{
    std::string text;
    text.reserve(body.size() + body.size() / 16 + 2);
    bool lineStart = true;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
            text += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            text += '.';
        text += c;
        lineStart = false;
    }
    return text;
}

std::string smtpHeaderText(const std::string& value)
{
    std::string text = value;
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}
