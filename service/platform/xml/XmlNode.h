#pragma once
#include <string>
#include <utility>
#include <vector>

namespace pugi {
struct xml_node_struct;
}

struct XmlAttribute {
    std::string name;
    std::string value;
};

class XmlNode;
using XmlNodeList = std::vector<XmlNode>;

// Values for the $names of a query: outside text is bound here, never pasted into the query.
using XmlVariables = std::vector<std::pair<std::string, std::string>>;

// A handle on one node of an XmlDocument; a null handle when nothing was found.
class XmlNode {
public:
    XmlNode() = default;

    explicit operator bool() const { return m_node != nullptr; }
    bool operator==(const XmlNode& other) const = default;

    std::string name() const;
    // Child nodes of any kind, in document order.
    XmlNodeList children() const;
    bool isElement() const;

    bool hasAttribute(const char* name) const;
    // The attribute's text; empty when the element has no such attribute.
    std::string attribute(const char* name) const;
    // Every attribute in document order.
    std::vector<XmlAttribute> attributes() const;
    // False, and nothing set, when `name` is no XML name: the saved file must load again.
    bool setAttribute(const char* name, const char* value);

    static bool isName(const char* name);

    // Takes this node out of its parent; the handle is null afterwards.
    bool remove();
    // With `replace`, a child element `name` that has child nodes is returned as it is and one
    // without is removed; else (or when none was returned) a new element `name` is appended,
    // followed by a line feed.
    XmlNode getChild(const char* name, bool replace);

    // Nodes of an XPath query evaluated at this node, in document order. A query that does not
    // compile selects nothing.
    XmlNodeList select(const char* query, const XmlVariables& variables = {}) const;
    XmlNode selectFirst(const char* query, const XmlVariables& variables = {}) const;

private:
    friend class XmlDocument;
    explicit XmlNode(pugi::xml_node_struct* node) : m_node(node) {}

    pugi::xml_node_struct* m_node = nullptr;
};
