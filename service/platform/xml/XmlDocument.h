#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "XmlNode.h"

namespace pugi {
class xml_document;
}

// One XML document kept with its comments, declaration and white space, so that saving it
// changes only what was edited.
class XmlDocument {
public:
    static constexpr int ErrorTextLimit = 1024;

    XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    // Returns the failed flag. On failure errorText() is "<reason>, at line <n>, source:"<line>"".
    bool load(const std::string& path);
    bool loadText(const std::string& text);
    bool failed() const { return m_failed; }
    const std::string& errorText() const { return m_errorText; }

    // The document node (parent of the root element) and the root element.
    XmlNode document() const;
    XmlNode rootElement() const;

    std::string text() const;
    // Atomic replacement of `path` by the document, mode 0600. Returns 0 or the errno; `error`
    // then says which step failed. A text that would not load again is not written (EINVAL).
    int save(const std::string& path, std::string& error) const;
    // Whether `text` loads as a document; the parser takes a few forms it cannot write back.
    static bool readsBack(const std::string& text, std::string& reason);

private:
    void keepTopLevelLines();
    void failAt(const std::string& text, const std::string& reason, std::ptrdiff_t offset);
    void setError(const std::string& reason, int line, const std::string& source);

    std::unique_ptr<pugi::xml_document> m_document;
    std::string m_errorText;
    bool m_failed = false;
};
