#include "String.h"

#include <cstring>
#include <strings.h>
#include <utility>

#include "Heap.h"
#include "Parse.h"

namespace {

char* joined(const char* first, int firstLength, const char* second, int secondLength)
{
    char* block = static_cast<char*>(heapAlloc(size_t(firstLength) + size_t(secondLength) + 1));
    if (firstLength)
        std::memcpy(block, first, size_t(firstLength));
    if (secondLength)
        std::memcpy(block + firstLength, second, size_t(secondLength));
    block[firstLength + secondLength] = 0;
    return block;
}

int textLength(const char* text)
{
    return text ? int(std::strlen(text)) : 0;
}

}

String::String(const char* text)
{
    assign(text);
}

String::String(const String& other)
{
    assign(other.m_data, other.m_length);
}

String::String(String&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_length(std::exchange(other.m_length, 0))
{
}

String::String(const String& first, const char* second, int secondLength)
{
    int total = first.m_length + secondLength;
    if (total)
        take(joined(first.data(), first.m_length, second, secondLength), total);
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_length = std::exchange(other.m_length, 0);
    }
    return *this;
}

void String::take(char* block, int length)
{
    clear();
    m_data = block;
    m_length = length;
}

void String::init(const char* first, const char* second)
{
    int firstLength = textLength(first);
    int secondLength = textLength(second);
    if (firstLength + secondLength == 0) {
        clear();
        return;
    }
    // The parts may point into our own block: join before freeing it.
    take(joined(first, firstLength, second, secondLength), firstLength + secondLength);
}

void String::assign(const String& other)
{
    if (&other == this || (other.m_data && other.m_data == m_data))
        return;
    assign(other.m_data, other.m_length);
}

void String::assign(const char* text)
{
    if (text && text == m_data)
        return;
    assign(text, textLength(text));
}

void String::assign(const char* text, int length)
{
    if (!text || length <= 0) {
        clear();
        return;
    }
    // Copy first: text may point into our own block.
    take(joined(text, length, nullptr, 0), length);
}

void String::append(const String& other)
{
    append(other.data());
}

void String::append(const char* text)
{
    int length = textLength(text);
    if (length)
        take(joined(data(), m_length, text, length), m_length + length);
}

void String::clear()
{
    if (m_data)
        heapFree(m_data);
    m_data = nullptr;
    m_length = 0;
}

bool String::equals(const char* text) const
{
    return std::strcmp(data(), text ? text : "") == 0;
}

bool String::equalsNoCase(const char* text) const
{
    return strcasecmp(data(), text ? text : "") == 0;
}

int String::toInt() const
{
    return parseInt(data());
}

int String::findListItem(const String& token, char delimiter) const
{
    int tokenLength = token.length();
    if (tokenLength == 0)
        return -1;
    const char* text = data();
    int pos = 0;
    while (m_length - pos >= tokenLength) {
        char next = text[pos + tokenLength];
        if (strncasecmp(text + pos, token.data(), size_t(tokenLength)) == 0 && (next == delimiter || next == 0))
            return pos;
        const char* found = static_cast<const char*>(std::memchr(text + pos, delimiter, size_t(m_length - pos)));
        if (!found)
            return -1;
        pos = int(found - text) + 1;
    }
    return -1;
}

String operator+(const String& first, const String& second)
{
    return String(first, second.data(), second.length());
}

String operator+(const String& first, const char* second)
{
    return String(first, second, textLength(second));
}
