#include "LanguageRegistry.h"
#include "QtTestApp.h"
#include "Utf8ToWide.h"

#include <QFile>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace {

namespace fs = std::filesystem;

QByteArray builtIn(const char* name)
{
    QFile file(QString(":/lang/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::vector<std::string> idsOf(const QByteArray& xml)
{
    std::vector<std::string> ids;
    QRegularExpression phrase("<Phrase ID=\"([^\"]*)\">");
    for (auto match = phrase.globalMatch(QString::fromUtf8(xml)); match.hasNext();)
        ids.push_back(match.next().captured(1).toStdString());
    return ids;
}

std::string languageFile(const std::string& name, const std::string& phrases)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Language name=\"" + name + "\">" + phrases + "</Language>";
}

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        m_folder = fs::path(::testing::TempDir()) / ("lang-" + std::string(
            ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string write(const std::string& name, const std::string& content)
    {
        std::ofstream(m_folder / name, std::ios::binary) << content;
        return (m_folder / name).string();
    }

    fs::path m_folder;
};

TEST_F(LanguageTest, BuiltInFilesHoldTheSameIdsWithTheirDuplicates)
{
    QByteArray english = builtIn("English.xml");
    QByteArray russian = builtIn("Russian.xml");
    const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n";
    EXPECT_TRUE(english.startsWith(declaration));
    EXPECT_TRUE(russian.startsWith(declaration));

    std::vector<std::string> englishIds = idsOf(english);
    std::vector<std::string> russianIds = idsOf(russian);
    EXPECT_EQ(englishIds.size(), 77u) << "the file's phrases, the two waits of the finish page among them";
    EXPECT_EQ(std::count(englishIds.begin(), englishIds.end(), "IDS_DEV_TYPE"), 2);
    EXPECT_EQ(std::count(englishIds.begin(), englishIds.end(), "IDS_DEVICE_NO_DESCRIPTION"), 2);
    EXPECT_EQ(std::count(russianIds.begin(), russianIds.end(), "IDS_DEV_TYPE"), 2);
    std::set<std::string> englishSet(englishIds.begin(), englishIds.end());
    std::set<std::string> russianSet(russianIds.begin(), russianIds.end());
    EXPECT_EQ(englishSet.size(), 75u);
    EXPECT_EQ(englishSet, russianSet);

    LanguageRegistry registry;
    ASSERT_EQ(registry.LoadLanguageResource(english.toStdString()), 0);
    ASSERT_EQ(registry.LoadLanguageResource(russian.toStdString()), 0);
    EXPECT_EQ(registry.CurrentName(), "English") << "the first language loaded";
    struct Case {
        const char* id;
        const char* text;
    };
    const Case cases[] = {
        {"IDS_DEV_TYPE", "Drive Type"},
        {"IDS_FINISH_INSTALL_DEVICE_FAIL", "An error occured during installation of the device!"},
        {"IDC_STATIC_SUMMARY_ACTION", "This device will be removed form the system:"},
        {"IDC_NEXT", "&Next >>"},
        {"IDC_PREV", "<< &Back"},
        {"IDC_STATIC_NEXT_TO_ACTION", "Click \"Next\" to remove device."},
        {"IDS_DRIVER_FAILED", "Pellan driver is missing, application can't start!"},
        {"IDS_WAITTIME_GET_LOCAL_DEIVCE_LIST", "Get local device list..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(registry.GetPhrase(c.id), QString::fromUtf8(c.text)) << c.id;
    ASSERT_TRUE(registry.SelectLanguage("Russian"));
    EXPECT_EQ(registry.GetPhrase("ID_APP_EXIT"), QString::fromUtf8("Выход"));
    for (const std::string& id : englishSet)
        EXPECT_NE(registry.GetPhrase(id), QString::fromStdString("*" + id + "*")) << id;
}

TEST_F(LanguageTest, HostileFilesAreRefusedWithTheLoaderResult)
{
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += "<a>";
    std::string huge = languageFile("Huge", "<Phrase ID=\"X\">" + std::string(10 << 20, 'x') + "</Phrase>");
    // The file's result, then the same text's result from memory (where the file did not load
    // first, so a name is new there; built-in texts have no size cap).
    struct Case {
        const char* what;
        std::string content;
        int file;
        int memory;
    };
    const Case cases[] = {
        {"well-formed", languageFile("Deutsch", "<Phrase ID=\"A\">a</Phrase>"), 0, 0},
        {"not well-formed", "<Language name=\"Broken\"><Phrase ID=\"A\">a</Language>",
         tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, 1},
        {"empty", "", tinyxml2::XML_ERROR_EMPTY_DOCUMENT, 1},
        {"50000 levels deep", "<Language name=\"Deep\">" + deep, tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED, 1},
        {"10 MB", huge, tinyxml2::XML_ERROR_FILE_READ_ERROR, 0},
        {"no Language root", "<Sprache name=\"X\"/>", -1, -1},
        {"a comment named Language first", "<!--Language--><Language name=\"X\"/>", -1, -1},
        {"no name", "<Language/>", -1, -1},
        {"empty name", "<Language name=\"\"/>", -1, -1},
        {"name in bad UTF-8", "<Language name=\"\xC0\x80X\"/>", -1, -1},
        {"duplicate name", languageFile("English", ""), -1, -1},
    };
    for (const Case& c : cases) {
        LanguageRegistry fromFile;
        ASSERT_EQ(fromFile.LoadLanguageResource(languageFile("English", "")), 0);
        EXPECT_EQ(fromFile.LoadLanguageFile(write("case.xml", c.content)), c.file) << c.what;
        QStringList names;
        fromFile.GetLanguageNames(names);
        EXPECT_EQ(names.size(), c.file == 0 ? 2 : 1) << c.what << ": a failed load changes nothing";
        EXPECT_EQ(fromFile.GetPhrase("A"), "*A*") << c.what << ": the current language stays";

        LanguageRegistry fromMemory;
        ASSERT_EQ(fromMemory.LoadLanguageResource(languageFile("English", "")), 0);
        EXPECT_EQ(fromMemory.LoadLanguageResource(c.content), c.memory) << c.what << " from memory";
    }
    LanguageRegistry registry;
    EXPECT_EQ(registry.LoadLanguageFile((m_folder / "missing.xml").string()), tinyxml2::XML_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registry.LoadLanguageFile(m_folder.string()), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
}

TEST_F(LanguageTest, BadUtf8InATextEndsTheTextBeforeIt)
{
    LanguageRegistry registry;
    std::string path = write("x.xml", languageFile("X", "<Phrase ID=\"A\">ok\xFFgone</Phrase>"));
    ASSERT_EQ(registry.LoadLanguageFile(path), 0);
    EXPECT_EQ(registry.GetPhrase("A"), "ok");
}

TEST_F(LanguageTest, FolderLoadsInNameOrderAndTheFirstOfANameWins)
{
    write("b.xml", languageFile("English", "<Phrase ID=\"A\">from b</Phrase>"));
    write("A.XML", languageFile("English", "<Phrase ID=\"A\">from A</Phrase>"));
    write("c.Xml", languageFile("Russian", "<Phrase ID=\"A\">c</Phrase>"));
    write("notes.txt", "not a language");
    LanguageRegistry registry;
    EXPECT_EQ(registry.LoadLanguageFolder(m_folder.string()), 1) << "b.xml's name was taken";
    EXPECT_EQ(registry.GetPhrase("A"), "from A");
    EXPECT_EQ(registry.LoadLanguageResource(builtIn("English.xml").toStdString()), -1)
        << "the folder's English hides the built-in one";
    EXPECT_EQ(registry.GetPhrase("IDS_APP_NAME"), "*IDS_APP_NAME*");

    LanguageRegistry empty;
    EXPECT_EQ(empty.LoadLanguageFolder((m_folder / "none").string()), -1);
    fs::remove(m_folder / "b.xml");
    LanguageRegistry clean;
    EXPECT_EQ(clean.LoadLanguageFolder(m_folder.string()), 0);
}

TEST_F(LanguageTest, LookupMarksMissingIdsAndIsEmptyWithoutALanguage)
{
    LanguageRegistry registry;
    EXPECT_EQ(registry.GetPhrase("IDS_APP_NAME"), "");
    EXPECT_FALSE(registry.SelectLanguage("English"));
    ASSERT_EQ(registry.LoadLanguageResource(languageFile(
                  "English", "<Phrase ID=\"A\">first</Phrase><Phrase ID=\"A\">second</Phrase>"
                             "<Phrase ID=\"E\"/><Phrase>no id</Phrase><Phrase ID=\"S\">  two   words </Phrase>")),
              0);
    EXPECT_EQ(registry.GetPhrase("A"), "first");
    EXPECT_EQ(registry.GetPhrase("E"), "");
    EXPECT_EQ(registry.GetPhrase(""), "no id");
    EXPECT_EQ(registry.GetPhrase("S"), "two words");
    EXPECT_EQ(registry.GetPhrase("a"), "*a*") << "IDs compare with case";
    EXPECT_FALSE(registry.SelectLanguage("english"));
    EXPECT_EQ(registry.CurrentName(), "English");
}

TEST_F(LanguageTest, NamesComeBackInCodeUnitOrder)
{
    LanguageRegistry registry;
    for (const char* name : {"Russian", "english", "English", "Deutsch", "Zulu"})
        ASSERT_EQ(registry.LoadLanguageResource(languageFile(name, "")), 0) << name;
    QStringList names;
    registry.GetLanguageNames(names);
    EXPECT_EQ(names, QStringList({"Deutsch", "English", "Russian", "Zulu", "english"}));
}

TEST(Utf8ToWideTest, ConvertsWellFormedUtf8AndStopsAtTheFirstFault)
{
    struct Case {
        const char* what;
        std::string input;
        std::u16string output;
    };
    const Case cases[] = {
        {"é then a lone lead byte", "\xC3\xA9\xC3", u"é"},
        {"C0 lead", "\xC0\x80", u""},
        {"overlong three bytes", "a\xE0\x80\x80", u"a"},
        {"surrogate", "a\xED\xA0\x80", u"a"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", u"a"},
        {"F5 lead", "a\xF5", u"a"},
        {"bad continuation", "a\xE2\x82z", u"a"},
        {"four bytes", "\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"Cyrillic", "\xD0\xAF", u"Я"},
        {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToWide(c.input), QString::fromStdU16String(c.output)) << c.what;
}

}
