#include "TargetName.h"

#include <cctype>
#include <strings.h>

namespace {

class BoundedText {
public:
    explicit BoundedText(int limit) : m_limit(limit) {}

    void add(char c)
    {
        if (m_length < m_limit)
            m_text[m_length++] = c;
    }
    void add(const char* text)
    {
        while (*text)
            add(*text++);
    }
    void lowerCase()
    {
        for (int i = 0; i < m_length; ++i)
            m_text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m_text[i])));
    }
    String take() const { return String(String(), m_text, m_length); }

private:
    char m_text[TargetNameLimit + 1];
    int m_length = 0;
    int m_limit;
};

bool isAlnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}

String makeSymId(const String& typeText, const String& deviceName)
{
    BoundedText symId(SymIdLimit);
    for (const char* p = typeText.c_str(); *p; ++p) {
        if (isAlnum(*p) || *p == '-' || *p == '.' || *p == ':')
            symId.add(*p);
    }
    if (!typeText.isEmpty())
        symId.add('.');
    for (const char* p = deviceName.c_str(); *p; ++p) {
        if (isAlnum(*p))
            symId.add(*p);
    }
    return symId.take();
}

String expandTargetName(const String& nameTemplate, const String& host, const String& symId)
{
    static const char HostMarker[] = "$(host)";
    static const char SymIdMarker[] = "$(symid)";
    BoundedText name(TargetNameLimit);
    for (const char* p = nameTemplate.c_str(); *p;) {
        if (strncasecmp(p, HostMarker, sizeof(HostMarker) - 1) == 0) {
            name.add(host.c_str());
            p += sizeof(HostMarker) - 1;
        } else if (strncasecmp(p, SymIdMarker, sizeof(SymIdMarker) - 1) == 0) {
            name.add(symId.c_str());
            p += sizeof(SymIdMarker) - 1;
        } else {
            name.add(*p++);
        }
    }
    name.lowerCase();
    return name.take();
}

bool isValidTargetName(const String& name)
{
    for (const char* p = name.c_str(); *p; ++p) {
        char c = *p;
        bool ok = c == '-' || c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
        if (!ok)
            return false;
    }
    return true;
}
