#include "LanguageRegistry.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <vector>

LanguageRegistry g_languages;

namespace {

bool endsInXml(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".xml";
}

// The file built into the program, not the loaded "English", whose name a file of the lang
// folder may have taken.
const LanguageTable& builtInEnglish()
{
    static const LanguageTable table = [] {
        LanguageTable english;
        QFile file(":/lang/English.xml");
        if (file.open(QIODevice::ReadOnly))
            english.LoadFromMemory(file.readAll().toStdString());
        return english;
    }();
    return table;
}

std::vector<std::string> xmlFilesOf(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (endsInXml(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}

int LanguageRegistry::Add(std::unique_ptr<LanguageTable> table)
{
    if (m_languages.count(table->GetName()))
        return -1;
    const LanguageTable* added = table.get();
    m_languages.emplace(table->GetName(), std::move(table));
    if (!m_current) {
        m_current = added;
        m_currentName = added->GetName();
    }
    return 0;
}

int LanguageRegistry::LoadLanguageResource(std::string_view text)
{
    auto table = std::make_unique<LanguageTable>();
    if (int result = table->LoadFromMemory(text); result != 0)
        return result;
    return Add(std::move(table));
}

int LanguageRegistry::LoadLanguageFile(const std::string& path)
{
    auto table = std::make_unique<LanguageTable>();
    if (int result = table->LoadFromFile(path); result != 0)
        return result;
    return Add(std::move(table));
}

int LanguageRegistry::LoadLanguageFolder(const std::string& folder)
{
    int loaded = 0;
    int failed = 0;
    for (const std::string& name : xmlFilesOf(folder)) {
        if (LoadLanguageFile(folder + "/" + name) == 0)
            ++loaded;
        else
            ++failed;
    }
    if (loaded == 0)
        return -1;
    return failed == 0 ? 0 : 1;
}

bool LanguageRegistry::SelectLanguage(const QString& name)
{
    auto found = m_languages.find(name);
    if (found == m_languages.end())
        return false;
    m_current = found->second.get();
    m_currentName = name;
    return true;
}

QString LanguageRegistry::GetPhrase(const std::string& id) const
{
    const LanguageTable* current = m_current;
    return current ? current->Lookup(id) : QString("");
}

QString LanguageRegistry::GetPhraseOrEnglish(const std::string& id) const
{
    const LanguageTable* current = m_current;
    if (current && !current->Contains(id) && builtInEnglish().Contains(id))
        return builtInEnglish().Lookup(id);
    return GetPhrase(id);
}

void LanguageRegistry::GetLanguageNames(QStringList& names) const
{
    for (const auto& language : m_languages)
        names.append(language.first);
}

int LoadLanguageResource(std::string_view text)
{
    return g_languages.LoadLanguageResource(text);
}

int LoadLanguageFile(const std::string& path)
{
    return g_languages.LoadLanguageFile(path);
}

int LoadLanguageFolder(const std::string& folder)
{
    return g_languages.LoadLanguageFolder(folder);
}

bool SelectLanguage(const QString& name)
{
    return g_languages.SelectLanguage(name);
}

QString GetPhrase(const std::string& id)
{
    return g_languages.GetPhrase(id);
}

QString GetPhraseOrEnglish(const std::string& id)
{
    return g_languages.GetPhraseOrEnglish(id);
}

void GetLanguageNames(QStringList& names)
{
    g_languages.GetLanguageNames(names);
}

bool LoadBuiltInLanguages()
{
    bool all = true;
    for (const char* resource : {":/lang/English.xml", ":/lang/Russian.xml"}) {
        QFile file(resource);
        if (!file.open(QIODevice::ReadOnly)) {
            all = false;
            continue;
        }
        LoadLanguageResource(file.readAll().toStdString());
    }
    return all;
}

void LoadStartupLanguages()
{
    LoadLanguageFolder((QCoreApplication::applicationDirPath() + "/lang").toStdString());
    LoadBuiltInLanguages();
}
