#pragma once

#include <QString>
#include <map>
#include <string>
#include <tinyxml2.h>

// One loaded language: its name and its phrases by ID; the first text of an ID wins.
class LanguageTable {
public:
    // 0, or 1 when the text does not parse, or -1 as ParseDocument.
    int LoadFromMemory(std::string_view text);
    // 0, or the parser's error code when the file cannot be read or parsed, or -1.
    int LoadFromFile(const std::string& path);
    // 0, or -1 without a usable "Language" element or name.
    int ParseDocument(const tinyxml2::XMLDocument& document);
    void AddPhrase(const std::string& id, const QString& text);
    QString Lookup(const std::string& id) const;
    bool Contains(const std::string& id) const { return m_phrases.count(id) != 0; }
    const QString& GetName() const { return m_name; }
    size_t Size() const { return m_phrases.size(); }

    // Larger files are refused before they are parsed.
    static constexpr long MaxFileSize = 1 << 20;

private:
    std::map<std::string, QString> m_phrases;
    QString m_name;
};
