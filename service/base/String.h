#pragma once
#include <cstdint>

// Counted byte string. The empty string owns no block and reads as "".
class String {
public:
    String() = default;
    String(const char* text);
    String(const String& other);
    String(String&& other) noexcept;
    String(const String& first, const char* second, int secondLength);
    ~String() { clear(); }

    String& operator=(const String& other) { assign(other); return *this; }
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text) { assign(text); return *this; }

    void init(const char* first, const char* second);
    void assign(const String& other);
    void assign(const char* text);
    void assign(const char* text, int length);
    void append(const String& other);
    void append(const char* text);
    void clear();

    bool equals(const String& other) const { return equals(other.data()); }
    bool equals(const char* text) const;
    bool differs(const String& other) const { return !equals(other); }
    bool differs(const char* text) const { return !equals(text); }
    bool equalsNoCase(const String& other) const { return equalsNoCase(other.data()); }
    bool equalsNoCase(const char* text) const;

    int toInt() const;
    int findListItem(const String& token, char delimiter) const;

    const char* data() const { return m_data ? m_data : ""; }
    const char* c_str() const { return data(); }
    int length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }

private:
    void take(char* block, int length);

    char* m_data = nullptr;
    int32_t m_length = 0;
};

String operator+(const String& first, const String& second);
String operator+(const String& first, const char* second);
