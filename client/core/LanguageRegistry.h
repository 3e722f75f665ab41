#pragma once

#include "LanguageTable.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <string>

// All loaded languages by name (ordered by UTF-16 code units) and the current one; the language
// loaded first under a name wins.
class LanguageRegistry {
public:
    int LoadLanguageResource(std::string_view text);
    int LoadLanguageFile(const std::string& path);
    // Every entry whose name ends in ".xml" in any case, in name order.
    int LoadLanguageFolder(const std::string& folder);
    bool SelectLanguage(const QString& name);
    QString GetPhrase(const std::string& id) const;
    // As GetPhrase, but the built-in English text where the current language lacks the ID.
    QString GetPhraseOrEnglish(const std::string& id) const;
    void GetLanguageNames(QStringList& names) const;
    const QString& CurrentName() const { return m_currentName; }

private:
    int Add(std::unique_ptr<LanguageTable> table);

    QString m_currentName;
    // Workers read phrases while the tray's Language submenu may switch the language.
    std::atomic<const LanguageTable*> m_current = nullptr;
    std::map<QString, std::unique_ptr<LanguageTable>> m_languages;
};

extern LanguageRegistry g_languages;

int LoadLanguageResource(std::string_view text);
int LoadLanguageFile(const std::string& path);
int LoadLanguageFolder(const std::string& folder);
bool SelectLanguage(const QString& name);
QString GetPhrase(const std::string& id);
// For the phrases that language files made before them lack: the mount's and the removal's waits.
QString GetPhraseOrEnglish(const std::string& id);
void GetLanguageNames(QStringList& names);
// The built-in English and Russian files; false when one cannot be read.
bool LoadBuiltInLanguages();
// The folder "lang" beside the program, then the built-in files.
void LoadStartupLanguages();
