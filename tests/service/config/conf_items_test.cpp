#include <gtest/gtest.h>

#include "ConfCommand.h"
#include "ConfSection.h"
#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "ConfValue.h"
#include "ConfVariable.h"
#include "Configuration.h"

namespace {

// "kind:token" for every token of the line up to End or Error.
std::string tokens(const char* line)
{
    ConfTokenizer tokenizer(line);
    std::string out;
    String token;
    for (int guard = 0; guard < 100; ++guard) {
        ConfTokenKind kind = tokenizer.next(token);
        out += std::to_string(int(kind)) + ":" + token.data() + " ";
        if (kind == ConfTokenKind::End || kind == ConfTokenKind::Error)
            return out;
    }
    return out + "NO END";
}

// The item a line gives in a fresh tree, as "kind|name|parts".
std::string parsed(const char* line)
{
    Configuration configuration(String("x.conf"));
    ConfItem* item = configuration.parseLine(line);
    std::string out = std::to_string(item->kind()) + "|" + item->m_name.data();
    if (item->kind() == ConfKindVariable)
        out += "|" + std::string(static_cast<ConfVariable*>(item)->m_value.data());
    if (item->kind() == ConfKindCommand)
        for (ListWalk<ParamItem> p(static_cast<ConfCommand*>(item)->m_arguments); p; p.advance())
            out += "|" + std::string((*p)->name.data()) + "=" + (*p)->value.data();
    return out;
}

}

TEST(ConfTokenizer, CutsLinesIntoTokens)
{
    struct Case { const char* line; const char* tokens; };
    const Case cases[] = {
        {"[devices]", "0:devices 6: "},
        {"[ devices ]", "7: "},
        {"[my dev]", "7: "},
        {"[\"my dev\"]", "0:my dev 6: "},
        {"Port = 9260", "4:Port 5:9260 6: "},
        {"Port =9260", "4:Port 5:9260 6: "},
        {"Port=9260", "1:Port=9260 6: "},
        {"Name = \"a b\" # note", "4:Name 5:a b 6: "},
        {"add \"cd 1\" -share:rw 'x y'", "1:add 1:cd 1 2:share 3:rw 1:x y 6: "},
        {"add -share: rw", "1:add 2:share 3: 1:rw 6: "},
        {"add -readonly", "1:add 2:readonly 6: "},
        {"a#b # comment", "1:a#b 6: "},
        {"\"a#b\"", "1:a#b 6: "},
        {"'say \"hi\"'", "1:say \"hi\" 6: "},
        {"\"open", "7: "},
        {"x = ", "4:x 7: "},
        {"-:v", "2: 3:v 6: "},
        {"   ", "6: "},
        {"# only a comment", "6: "},
        {"\x01\x80word", "1:\x01\x80word 6: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokens(c.line), c.tokens) << c.line;
}

TEST(ConfTokenizer, UnexpectedBytesEndTheLineWithAnError)
{
    const char* lines[] = {"]", "add ]", "add \v x", "add \f", "\v", "\f", "add -o:]", "add x ]y"};
    for (const char* line : lines) {
        std::string result = tokens(line);
        EXPECT_EQ(result.find("NO END"), std::string::npos) << line;
        EXPECT_NE(result.find("7:"), std::string::npos) << result;
        Configuration configuration(String("x.conf"));
        EXPECT_EQ(configuration.parseLine(line)->kind(), ConfKindValue) << line;
    }
}

TEST(ConfItems, LinesBecomeItemsOrTheirError)
{
    struct Case { const char* line; const char* item; const char* error; };
    const Case cases[] = {
        {"Port = 9260", "2|Port|9260", nullptr},
        {"Password = \"secret\"", "2|Password|secret", nullptr},
        {"add \"cd 1\" -share:rw 'x y'", "3|add|=cd 1|share=rw|=x y", nullptr},
        {"add -a:1 -a:2", "3|add|a=1|a=2", nullptr},
        {"add -readonly", "1|add -readonly", "Option value expected.."},
        {"add x = y", "1|add x = y", "Broken command.."},
        {"add [s]", "1|add [s]", "Broken command.."},
        {"Port = \"9260", "1|Port = \"9260", "Variable value expected.."},
        {"", "1|", nullptr},
        {"  # comment", "1|  # comment", nullptr},
        {"-share:rw", "1|-share:rw", nullptr},
        {"= 5", "1|= 5", nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(parsed(c.line), c.item) << c.line;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.line << "\n" << log.all();
        }
    }
}

TEST(ConfItems, ParseErrorsOfEachItem)
{
    struct Case { ConfItem* item; const char* line; const char* error; };
    const Case cases[] = {
        {new ConfSection(String()), "devices", "Section name expected."},
        {new ConfVariable(String(), String()), "add x", "Variable name expected."},
        {new ConfVariable(String(), String()), "x =", "Variable value expected."},
        {new ConfCommand(), "-x:y", "Command name expected."},
        {new ConfCommand(), "add -x", "Option value expected."},
        {new ConfCommand(), "add x = y", "Broken command."},
    };
    for (const Case& c : cases) {
        ConfTokenizer tokenizer(c.line);
        String error;
        EXPECT_EQ(c.item->parse(tokenizer, error), 1) << c.line;
        EXPECT_STREQ(error.data(), c.error) << c.line;
        delete c.item;
    }
}

TEST(ConfItems, PrintThenParseGivesTheSameItem)
{
    const char* lines[] = {
        "[devices]",
        "Port = 9260",
        "DefTargetName = 'iqn.x:\"quoted\"'",
        "add \"cd 1\" -share:rw 'x y' -empty:\"\"",
        "allow -device:\"it's\" -chapLocalName:a#b",
        "notification -events:\"1|3|6\" \"say \"\"",
        "  # a comment",
        "",
        "broken -option",
    };
    for (const char* line : lines) {
        Configuration first(String("a.conf"));
        ConfItem* item = first.parseLine(line);
        std::string text = printed(*item);
        ASSERT_FALSE(text.empty());
        text.pop_back();
        Configuration second(String("b.conf"));
        ConfItem* again = second.parseLine(text.c_str());
        EXPECT_EQ(printed(*again), printed(*item)) << line;
        EXPECT_EQ(parsed(text.c_str()), parsed(line)) << line << " -> " << text;
    }
    Configuration values(String("c.conf"));
    EXPECT_EQ(printed(*values.parseLine("   ")), "   \n");
}

TEST(ConfItems, PrintingMasksSecrets)
{
    Configuration configuration(String("a.conf"));
    EXPECT_EQ(printed(*configuration.parseLine("ctlauthserversecret = s3cret")), "ctlauthserversecret = \"********\"\n");
    EXPECT_EQ(printed(*configuration.parseLine("allow -chapPeerSecret:s3cret -chapPeerName:p")),
              "allow -chapPeerSecret:\"********\" -chapPeerName:\"p\"\n");
}

TEST(ConfItems, ParseLogsMaskSecrets)
{
    LogCapture log;
    Configuration configuration(String("a.conf"));
    configuration.parseLine("Password = topsecret");
    configuration.parseLine("allow -chapLocalSecret:othersecret -device:d");
    EXPECT_TRUE(log.contains("'Password' = '********'")) << log.all();
    EXPECT_TRUE(log.contains("  -chapLocalSecret:\"********\"")) << log.all();
    EXPECT_FALSE(log.contains("secret\"")) << log.all();
    EXPECT_FALSE(log.contains("topsecret")) << log.all();
}

TEST(ConfItems, SectionsGatherTheirItems)
{
    Configuration configuration(String("a.conf"));
    configuration.parseLine("early = 1");
    configuration.parseLine("[parameters]");
    configuration.parseLine("Port = 1");
    configuration.parseLine("[devices]");
    configuration.parseLine("add x");
    configuration.parseLine("[parameters]");
    configuration.parseLine("Port = 2");
    ASSERT_EQ(configuration.m_sections.count(), 3);
    EXPECT_STREQ(static_cast<ConfSection*>(configuration.m_sections.first())->m_name.data(), "");
    ConfSection* parameters = configuration.findSection("parameters");
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters->m_items.count(), 2);
    EXPECT_STREQ(parameters->findVariable("Port")->m_value.data(), "1");
    EXPECT_EQ(parameters->findVariable("port"), nullptr);
    EXPECT_EQ(configuration.findSection("Parameters"), nullptr);
    EXPECT_EQ(printed(*parameters), "[parameters]\nPort = \"1\"\nPort = \"2\"\n");

    int target = 0;
    ConfItem* add = static_cast<ConfItem*>(configuration.findSection("devices")->m_items.first());
    ASSERT_NE(add, nullptr);
    add->m_object = &target;
    EXPECT_EQ(configuration.findByObject(&target), add);
}

TEST(ConfItems, CommandsReportWhatIsNotAvailable)
{
    struct Case { const char* line; int result; const char* message; };
    const Case cases[] = {
        {"add cd", 1, "Command 'add' needs the iSCSI server."},
        {"allow -device:d", 1, "Command 'allow' needs the iSCSI server."},
        {"notification -events:\"1\"", 1, "Command 'notification' needs the iSCSI server."},
        {"addplugin -x:\"a|b\"", 1, "Command 'addplugin' needs the iSCSI server."},
        {"acl -table:initiators", 0, ""},
        {"isnsserver -address:h", 1, "Invalid command 'isnsserver'."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Configuration configuration(String("a.conf"));
        ConfItem* item = configuration.parseLine(c.line);
        String message;
        EXPECT_EQ(item->apply(nullptr, message, 0), c.result) << c.line;
        EXPECT_STREQ(message.data(), c.message);
        EXPECT_FALSE(item->m_modified);
        if (c.result) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        }
    }
}

TEST(ConfItems, CommandsHandOverArgumentsAndResults)
{
    ItemList arguments;
    arguments.append(new ParamItem(String(), String("cd")));
    arguments.append(new ParamItem(String("share"), String("rw")));
    ConfCommand command(String("add"), arguments);
    EXPECT_TRUE(arguments.isEmpty());
    command.m_results.append(new ParamItem(String("Id"), String("0x1")));
    command.m_result = "text";
    ItemList out;
    String text;
    command.getArguments(out, text);
    EXPECT_EQ(out.count(), 2);
    command.getResults(out, text);
    EXPECT_EQ(out.count(), 3);
    EXPECT_STREQ(text.data(), "texttext");
    EXPECT_STREQ(static_cast<ParamItem*>(out.last())->name.data(), "Id");
}
