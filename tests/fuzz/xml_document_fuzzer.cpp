// The XML reader: a configuration document as read from its file, walked, queried as the
// configuration reader and the access tables do, edited and written back.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Configuration.h"
#include "FuzzLog.h"
#include "XmlDocument.h"

namespace {

constexpr size_t MaxWalkedNodes = 4096;

void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

// Without recursion: a deep document must not exhaust the stack here.
void walk(const XmlNode& top)
{
    std::vector<XmlNode> pending{top};
    for (size_t seen = 0; !pending.empty() && seen < MaxWalkedNodes; ++seen) {
        XmlNode node = pending.back();
        pending.pop_back();
        (void)node.name();
        if (node.isElement())
            for (const XmlAttribute& attribute : node.attributes())
                (void)node.hasAttribute(attribute.name.c_str());
        for (const XmlNode& child : node.children())
            pending.push_back(child);
    }
}

// The configuration reader's selection of groups and elements, each made a line and parsed.
void readAsConfiguration(const XmlDocument& document)
{
    Configuration configuration(String("fuzz.cfg"));
    for (const XmlNode& group : document.document().select("//configuration/*")) {
        std::string name = group.name();
        bool settings = name == "parameters" || name == "initiators";
        configuration.m_current = configuration.findOrAddSection(name.c_str());
        for (const XmlNode& element : group.select(settings ? ".//*[@value]" : "*"))
            configuration.loadXmlElement(element);
    }
}

// Outside text bound into the access tables' queries.
void queryWith(const XmlDocument& document, const std::string& value)
{
    XmlNode root = document.rootElement();
    root.select("*[name() = $element][@name = $name]", {{"element", value}, {"name", value}});
    root.select(".//device[@name = $name]", {{"name", value}});
}

// Whatever the document holds and whatever is set, a text that would not load again is never
// saved, and one that loads reads back unchanged.
void checkWrittenText(XmlDocument& document)
{
    std::string written = document.text();
    std::string reason;
    if (!XmlDocument::readsBack(written, reason)) {
        std::string error;
        if (document.save("/proc/self/fuzz-never-written", error) != EINVAL)
            fail("a document that would not load again was not refused", written);
        return;
    }
    XmlDocument again;
    again.loadText(written);
    if (again.text() != written)
        fail("the written document changes when read and written again", written);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietFuzzLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    XmlDocument document;
    if (document.loadText(text)) {
        if (document.errorText().empty())
            fail("a failed load without its reason", text);
        return 0;
    }
    walk(document.document());
    readAsConfiguration(document);
    std::string firstLine = text.substr(0, text.find('\n'));
    queryWith(document, firstLine);
    checkWrittenText(document);
    XmlNode root = document.rootElement();
    if (root && root.setAttribute(firstLine.c_str(), firstLine.c_str()))
        checkWrittenText(document);
    if (root && root.setAttribute("value", firstLine.c_str()))
        checkWrittenText(document);
    return 0;
}
