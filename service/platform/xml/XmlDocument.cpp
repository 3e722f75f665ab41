#include "XmlDocument.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "AtomicFile.h"
#include "SystemText.h"

namespace {

// Without line-end normalisation: a carriage return from a reference in text would be written
// raw and read back as a line feed, and a file with CRLF line ends keeps them.
constexpr unsigned ParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_comments | pugi::parse_pi |
                                  pugi::parse_declaration | pugi::parse_doctype | pugi::parse_ws_pcdata;
constexpr unsigned SaveOptions = pugi::format_raw | pugi::format_no_declaration;

// Where a character reference names U+0000, which XML does not allow: the parser would cut the
// text there and a save would lose the rest. Comments and CDATA hold no references; inside a tag
// their markers are an attribute's text, which does.
ptrdiff_t nulReference(const std::string& text)
{
    bool inTag = false;
    char quote = 0;
    for (size_t at = 0; at < text.size();) {
        if (!inTag && text.compare(at, 4, "<!--") == 0) {
            at = text.find("-->", at + 4);
            continue;
        }
        if (!inTag && text.compare(at, 9, "<![CDATA[") == 0) {
            at = text.find("]]>", at + 9);
            continue;
        }
        char c = text[at];
        if (quote != 0)
            quote = c == quote ? 0 : quote;
        else if (inTag && (c == '"' || c == '\''))
            quote = c;
        else
            inTag = inTag ? c != '>' : c == '<';
        if (text.compare(at, 2, "&#") != 0) {
            ++at;
            continue;
        }
        size_t digits = at + 2;
        bool hex = digits < text.size() && text[digits] == 'x';
        if (hex)
            ++digits;
        size_t end = digits;
        while (end < text.size() && text[end] == '0')
            ++end;
        if (end > digits && end < text.size() && text[end] == ';')
            return ptrdiff_t(at);
        at = end > at + 2 ? end : at + 2;
    }
    return -1;
}

class StringWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { m_text.append(static_cast<const char*>(data), size); }
    std::string m_text;
};

}

XmlDocument::XmlDocument() : m_document(std::make_unique<pugi::xml_document>())
{
}

XmlDocument::~XmlDocument() = default;

void XmlDocument::setError(const std::string& reason, int line, const std::string& source)
{
    m_failed = true;
    m_errorText = reason + ", at line " + std::to_string(line) + ", source:\"" + source + "\"";
    if (m_errorText.size() > size_t(ErrorTextLimit))
        m_errorText.resize(size_t(ErrorTextLimit));
}

bool XmlDocument::load(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        setError(systemText(errno), 0, "");
        return m_failed;
    }
    std::ostringstream content;
    content << file.rdbuf();
    return loadText(content.str());
}

bool XmlDocument::loadText(const std::string& text)
{
    m_document->reset();
    m_errorText.clear();
    m_failed = false;
    if (ptrdiff_t at = nulReference(text); at >= 0) {
        failAt(text, "Character reference to U+0000", at);
        return m_failed;
    }
    pugi::xml_parse_result result = m_document->load_buffer(text.data(), text.size(), ParseOptions);
    if (!result) {
        failAt(text, result.description(), result.offset);
        return m_failed;
    }
    // The parser takes fragments; a document has one root element.
    pugi::xml_node root = m_document->document_element();
    for (pugi::xml_node node = root.next_sibling(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element) {
            failAt(text, "Only one top level element is allowed", node.offset_debug());
            return m_failed;
        }
    keepTopLevelLines();
    return m_failed;
}

void XmlDocument::failAt(const std::string& text, const std::string& reason, ptrdiff_t at)
{
    size_t offset = at > 0 ? std::min(size_t(at), text.size()) : 0;
    size_t lineStart = offset > 0 ? text.rfind('\n', offset - 1) : std::string::npos;
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    size_t lineEnd = text.find('\n', lineStart);
    std::string source = text.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
    if (!source.empty() && source.back() == '\r')
        source.pop_back();
    int line = 1;
    for (size_t i = 0; i < lineStart; ++i)
        line += text[i] == '\n';
    setError(reason, line, source);
    m_document->reset();
}

// The parser drops the line ends between the declaration, comments and the root element.
void XmlDocument::keepTopLevelLines()
{
    for (pugi::xml_node node = m_document->first_child(); node; node = node.next_sibling()) {
        node = m_document->insert_child_after(pugi::node_pcdata, node);
        node.set_value("\n");
    }
}

XmlNode XmlDocument::document() const
{
    return XmlNode(m_document->internal_object());
}

XmlNode XmlDocument::rootElement() const
{
    return XmlNode(m_document->document_element().internal_object());
}

std::string XmlDocument::text() const
{
    StringWriter writer;
    m_document->save(writer, "", SaveOptions);
    return writer.m_text;
}

int XmlDocument::save(const std::string& path, std::string& error) const
{
    std::string written = text();
    std::string reason;
    if (!readsBack(written, reason)) {
        error = "the document would not load again: " + reason;
        return EINVAL;
    }
    return writeFileAtomically(path, written, 0600, error);
}

bool XmlDocument::readsBack(const std::string& text, std::string& reason)
{
    XmlDocument again;
    if (!again.loadText(text))
        return true;
    reason = again.errorText();
    return false;
}
