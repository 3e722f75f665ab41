#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "AtomicFile.h"
#include "XmlDocument.h"

namespace {

std::string folderFor(const std::string& name)
{
    std::filesystem::path folder = std::filesystem::path(HALVEX_BINARY_DIR) / "test-files" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

std::string names(const XmlNodeList& nodes)
{
    std::string text;
    for (const XmlNode& node : nodes)
        text += node.name() + "(" + node.attribute("name") + ") ";
    return text;
}

const char Sample[] = "<?xml version=\"1.0\"?>\n<!-- kept -->\n<configuration>\n"
                      "  <group b=\"2\" a=\"1\" c=\"3\">\n    <item name=\"x\"/>\n    <item name=\"q&quot;uo]te\"/>\n"
                      "  </group>\n  <empty/>\n</configuration>\n";

}

TEST(XmlDocument, KeepsTheFileAsItWas)
{
    XmlDocument document;
    ASSERT_FALSE(document.loadText(Sample));
    EXPECT_EQ(document.text(), Sample);
    EXPECT_EQ(document.rootElement().name(), "configuration");
    // Only a reference to U+0000 is refused; elsewhere the same characters are text.
    XmlDocument references;
    EXPECT_FALSE(references.loadText("<a><!-- &#0; --><b>&#10;&#x20;&#x;</b><![CDATA[&#x0;]]></a>"));
}

TEST(XmlDocument, LineEndsAndCarriageReturnsReadBackUnchanged)
{
    // A carriage return written as text must not come back as a line feed.
    const char* texts[] = {
        "<a>&#xD;; text\n</a>",
        "<?xml version=\"1.0\"?>\r\n<a>\r\n  <b v=\"1\"/>\r\n  <!-- c\r\n -->\r\n</a>\r\n",
        "<a><![CDATA[x\ry\r\n]]>\r</a>",
    };
    for (const char* text : texts) {
        XmlDocument document;
        ASSERT_FALSE(document.loadText(text)) << text;
        std::string written = document.text();
        XmlDocument again;
        ASSERT_FALSE(again.loadText(written)) << text;
        EXPECT_EQ(again.text(), written) << text;
    }
}

TEST(XmlDocument, LoadErrorsGiveReasonLineAndSource)
{
    struct Case { std::string text; std::string error; };
    const Case cases[] = {
        {"<a>\n  <b>\n</a>\n", "Start-end tags mismatch, at line 3, source:\"</a>\""},
        {"<a x=\"1>\n</a>", "Error parsing element attribute, at line 1, source:\"<a x=\"1>\""},
        {"", "No document element found, at line 1, source:\"\""},
        {"<a/>\r\n<b/>\r\n", "Only one top level element is allowed, at line 2, source:\"<b/>\""},
        {"<a>\n<x>&#x0; t</x></a>", "Character reference to U+0000, at line 2, source:\"<x>&#x0; t</x></a>\""},
        {"<a v=\"&#000;\"/>", "Character reference to U+0000, at line 1, source:\"<a v=\"&#000;\"/>\""},
        {"<a v=\"<![CDATA[\"><x>&#x0; t</x></a>", "Character reference to U+0000, at line 1, source:\"<a v=\"<![CDATA[\"><x>&#x0; t</x></a>\""},
    };
    for (const Case& c : cases) {
        XmlDocument document;
        EXPECT_TRUE(document.loadText(c.text)) << c.text;
        EXPECT_TRUE(document.failed());
        EXPECT_EQ(document.errorText(), c.error) << c.text;
    }
    XmlDocument longLine;
    EXPECT_TRUE(longLine.loadText("<a " + std::string(3000, 'x')));
    EXPECT_EQ(longLine.errorText().size(), size_t(XmlDocument::ErrorTextLimit));
    XmlDocument missing;
    EXPECT_TRUE(missing.load("/nonexistent/file.cfg"));
    EXPECT_EQ(missing.errorText().rfind("No such file or directory", 0), 0u) << missing.errorText();
}

TEST(XmlNode, QueriesBindOutsideTextAsVariables)
{
    XmlDocument document;
    ASSERT_FALSE(document.loadText(Sample));
    XmlNode top = document.document();
    EXPECT_EQ(names(top.select("//configuration/*")), "group() empty() ");
    XmlNode group = top.selectFirst("//configuration/*[name() = $n]", {{"n", "group"}});
    ASSERT_TRUE(group);
    EXPECT_EQ(names(group.select("item[@name = $n]", {{"n", "q\"uo]te"}})), "item(q\"uo]te) ");
    EXPECT_TRUE(group.select("item[@name = $n]", {{"n", "x' or '1'='1"}}).empty());
    EXPECT_TRUE(group.select("item[@name = ").empty());
    EXPECT_TRUE(XmlNode().select("*").empty());

    std::string order;
    for (const XmlAttribute& attribute : group.attributes())
        order += attribute.name + "=" + attribute.value + " ";
    EXPECT_EQ(order, "b=2 a=1 c=3 ");
    EXPECT_TRUE(group.hasAttribute("a"));
    EXPECT_FALSE(group.hasAttribute("z"));
    EXPECT_EQ(group.attribute("z"), "");
}

TEST(XmlNode, GetChildReplacesOnlyElementsWithoutChildren)
{
    XmlDocument document;
    ASSERT_FALSE(document.loadText("<r><v value=\"1\"/><s><x/></s><v value=\"2\"/></r>"));
    XmlNode root = document.rootElement();
    XmlNode v = root.getChild("v", true);
    v.setAttribute("value", "3");
    XmlNode s = root.getChild("s", true);
    EXPECT_EQ(s.select("*").size(), 1u);
    root.getChild("n", false);
    EXPECT_EQ(document.text(), "<r><s><x/></s><v value=\"3\"/>\n<n/>\n</r>\n");

    EXPECT_FALSE(root.setAttribute("1bad", "x"));
    EXPECT_FALSE(root.setAttribute("", "x"));
    EXPECT_FALSE(root.getChild("a b", false));
    EXPECT_FALSE(root.getChild("<x>", true));
    EXPECT_TRUE(root.setAttribute("ok-name.1", "\"<&>'"));
    XmlDocument again;
    EXPECT_FALSE(again.loadText(document.text()));
    EXPECT_EQ(again.rootElement().attribute("ok-name.1"), "\"<&>'");
    XmlNode n = again.rootElement().selectFirst("n");
    EXPECT_TRUE(n.remove());
    EXPECT_FALSE(n);
}

// The parser takes a declaration after the root whose value holds "?>", but writes it back
// unquoted: such a document is never saved over the file it came from.
TEST(XmlDocument, ADocumentThatWouldNotLoadAgainIsNotSaved)
{
    std::string folder = folderFor("xmlunloadable");
    std::string path = folder + "/c.cfg";
    std::ofstream(path) << "old";
    XmlDocument document;
    ASSERT_FALSE(document.loadText("<configuration/><?xml e=\"?>?>\"/>"));
    std::string error;
    EXPECT_EQ(document.save(path, error), EINVAL);
    EXPECT_EQ(error.rfind("the document would not load again: ", 0), 0u) << error;
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "old");
}

TEST(XmlDocument, SavesAtomicallyForTheOwnerOnly)
{
    std::string folder = folderFor("xmlsave");
    std::string path = folder + "/c.cfg";
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                                           std::filesystem::perms::others_read);
    XmlDocument document;
    ASSERT_FALSE(document.loadText(Sample));
    std::string error;
    ASSERT_EQ(document.save(path, error), 0) << error;
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), Sample);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    EXPECT_EQ(writeFileAtomically(folder + "/missing/c.cfg", "x", 0600, error), ENOENT);
    EXPECT_EQ(error.rfind("cannot create '" + folder + "/missing/c.cfg.", 0), 0u) << error;
}
