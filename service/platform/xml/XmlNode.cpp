#include "XmlNode.h"

#include <cctype>
#include <cstring>
#include <pugixml.hpp>

namespace {

pugi::xml_node wrap(pugi::xml_node_struct* node)
{
    return pugi::xml_node(node);
}

}

std::string XmlNode::name() const
{
    return wrap(m_node).name();
}

XmlNodeList XmlNode::children() const
{
    XmlNodeList list;
    for (pugi::xml_node child : wrap(m_node).children())
        list.push_back(XmlNode(child.internal_object()));
    return list;
}

bool XmlNode::isElement() const
{
    return wrap(m_node).type() == pugi::node_element;
}

bool XmlNode::hasAttribute(const char* name) const
{
    return bool(wrap(m_node).attribute(name));
}

std::string XmlNode::attribute(const char* name) const
{
    return wrap(m_node).attribute(name).value();
}

std::vector<XmlAttribute> XmlNode::attributes() const
{
    std::vector<XmlAttribute> list;
    for (pugi::xml_attribute attribute : wrap(m_node).attributes())
        list.push_back({attribute.name(), attribute.value()});
    return list;
}

bool XmlNode::isName(const char* name)
{
    auto isStart = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
    if (!name || !isStart((unsigned char)name[0]))
        return false;
    for (const char* c = name + 1; *c; ++c)
        if (!isStart((unsigned char)*c) && !std::isdigit((unsigned char)*c) && *c != '-' && *c != '.')
            return false;
    return true;
}

bool XmlNode::setAttribute(const char* name, const char* value)
{
    pugi::xml_node node = wrap(m_node);
    if (!node || !isName(name))
        return false;
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
        attribute = node.append_attribute(name);
    return attribute.set_value(value);
}

bool XmlNode::remove()
{
    pugi::xml_node node = wrap(m_node);
    bool removed = node && node.parent().remove_child(node);
    if (removed)
        m_node = nullptr;
    return removed;
}

XmlNode XmlNode::getChild(const char* name, bool replace)
{
    pugi::xml_node parent = wrap(m_node);
    if (replace) {
        for (pugi::xml_node child = parent.first_child(); child;) {
            pugi::xml_node following = child.next_sibling();
            if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) {
                if (child.first_child())
                    return XmlNode(child.internal_object());
                parent.remove_child(child);
            }
            child = following;
        }
    }
    if (!isName(name))
        return XmlNode();
    pugi::xml_node created = parent.append_child(name);
    if (created)
        parent.append_child(pugi::node_pcdata).set_value("\n");
    return XmlNode(created.internal_object());
}

XmlNodeList XmlNode::select(const char* query, const XmlVariables& variables) const
{
    XmlNodeList list;
    if (!m_node)
        return list;
    pugi::xpath_variable_set set;
    for (const auto& [name, value] : variables)
        set.set(name.c_str(), value.c_str());
    try {
        pugi::xpath_query compiled(query, &set);
        pugi::xpath_node_set nodes = compiled.evaluate_node_set(wrap(m_node));
        nodes.sort();
        for (const pugi::xpath_node& found : nodes)
            if (found.node())
                list.push_back(XmlNode(found.node().internal_object()));
    } catch (const pugi::xpath_exception&) {
        list.clear();
    }
    return list;
}

XmlNode XmlNode::selectFirst(const char* query, const XmlVariables& variables) const
{
    XmlNodeList list = select(query, variables);
    return list.empty() ? XmlNode() : list.front();
}
