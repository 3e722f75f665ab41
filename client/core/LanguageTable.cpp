#include "LanguageTable.h"

#include "Utf8ToWide.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

using namespace tinyxml2;

namespace {

const XMLNode* firstChildNamed(const XMLDocument& document, const char* name)
{
    for (const XMLNode* node = document.FirstChild(); node; node = node->NextSibling()) {
        if (node->Value() && std::string_view(node->Value()) == name)
            return node;
    }
    return nullptr;
}

std::string_view orEmpty(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

// Reads a whole regular file of at most MaxFileSize bytes, or says why not.
XMLError readFile(const std::string& path, std::string& content)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return errno == ENOENT ? XML_ERROR_FILE_NOT_FOUND : XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    if (st.st_size > LanguageTable::MaxFileSize)
        return XML_ERROR_FILE_READ_ERROR;
    content.resize(static_cast<size_t>(st.st_size));
    if (std::fread(content.data(), 1, content.size(), file.get()) != content.size())
        return XML_ERROR_FILE_READ_ERROR;
    return XML_SUCCESS;
}

}

int LanguageTable::LoadFromMemory(std::string_view text)
{
    XMLDocument document(true, COLLAPSE_WHITESPACE);
    if (document.Parse(text.data(), text.size()) != XML_SUCCESS)
        return 1;
    return ParseDocument(document);
}

int LanguageTable::LoadFromFile(const std::string& path)
{
    std::string content;
    if (XMLError error = readFile(path, content); error != XML_SUCCESS)
        return error;
    XMLDocument document(true, COLLAPSE_WHITESPACE);
    if (XMLError error = document.Parse(content.data(), content.size()); error != XML_SUCCESS)
        return error;
    return ParseDocument(document);
}

int LanguageTable::ParseDocument(const XMLDocument& document)
{
    const XMLNode* node = firstChildNamed(document, "Language");
    const XMLElement* root = node ? node->ToElement() : nullptr;
    if (!root)
        return -1;
    m_name = Utf8ToWide(orEmpty(root->Attribute("name")));
    if (m_name.isEmpty())
        return -1;
    for (const XMLElement* phrase = root->FirstChildElement("Phrase"); phrase;
         phrase = phrase->NextSiblingElement("Phrase")) {
        const XMLNode* child = phrase->FirstChild();
        const XMLText* text = child ? child->ToText() : nullptr;
        AddPhrase(std::string(orEmpty(phrase->Attribute("ID"))), Utf8ToWide(orEmpty(text ? text->Value() : nullptr)));
    }
    return 0;
}

void LanguageTable::AddPhrase(const std::string& id, const QString& text)
{
    m_phrases.emplace(id, text);
}

QString LanguageTable::Lookup(const std::string& id) const
{
    auto found = m_phrases.find(id);
    if (found != m_phrases.end())
        return found->second;
    return "*" + Utf8ToWide(id) + "*";
}
