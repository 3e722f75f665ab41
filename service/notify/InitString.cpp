#include "InitString.h"

#include <cctype>

InitString::InitString(const char* text)
{
    std::string copy(text ? text : "");
    if (copy.size() > Limit)
        copy.resize(Limit);
    std::string* fields[FieldCount] = {&kind, &recepient, &mailFrom, &host, &port};
    int filled = 0;
    size_t start = 0;
    while (filled < FieldCount && start <= copy.size()) {
        size_t bar = copy.find('|', start);
        if (bar == std::string::npos)
            bar = copy.size();
        if (bar > start)
            *fields[filled++] = copy.substr(start, bar - start);
        start = bar + 1;
    }
    for (char& c : kind)
        c = char(std::tolower(static_cast<unsigned char>(c)));
}
