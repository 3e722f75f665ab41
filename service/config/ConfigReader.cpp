#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ConfCommand.h"
#include "ConfSecrets.h"
#include "ConfTokenizer.h"
#include "ConfVariable.h"
#include "Configuration.h"
#include "LogMessage.h"

namespace {

constexpr int TextLineBuffer = 512;

const char* commandWord(const std::string& element)
{
    static const struct {
        const char* element;
        const char* word;
    } Words[] = {
        {"device", "add"}, {"permission", "allow"}, {"notification", "notification"},
        {"plugin", "addplugin"}, {"server", "isnsserver"},
    };
    for (const auto& entry : Words)
        if (element == entry.element)
            return entry.word;
    return nullptr;
}

// The line of an element, built twice: as parsed, and with secrets masked for the log.
class ElementLine {
public:
    void word(const char* text)
    {
        m_line.append(text);
        m_line.append(" ");
        m_shown.append(text);
        m_shown.append(" ");
    }
    void argument(const std::string& value)
    {
        String quoted = ConfTokenizer::quote(String(value.c_str()));
        both(quoted);
        both(String(" "));
    }
    void option(const std::string& name, const std::string& value)
    {
        String head = String("-") + name.c_str() + ":";
        both(head);
        String quoted = ConfTokenizer::quote(String(value.c_str()));
        m_line.append(quoted);
        m_shown.append(isSecretOption(String(name.c_str())) ? ConfTokenizer::quote(String(SecretMask)) : quoted);
        both(String(" "));
    }
    void raw(const String& text) { both(text); }

    const String& line() const { return m_line; }
    const String& shown() const { return m_shown; }

private:
    void both(const String& text)
    {
        m_line.append(text);
        m_shown.append(text);
    }

    String m_line;
    String m_shown;
};

void addPluginOptions(const XmlNode& element, ElementLine& line)
{
    for (const XmlNode& child : element.children()) {
        if (!child.isElement())
            continue;
        std::string value = child.attribute("path");
        if (!value.empty()) {
            value += "|" + child.attribute("flags") + "|" + child.attribute("alias") + "|" +
                     child.attribute("extensions");
            std::string comment = child.attribute("comment");
            if (!comment.empty())
                value += "|" + comment;
        } else {
            value = child.attribute("value");
        }
        line.option(child.name(), value);
    }
}

// A notification without child elements leaves the quote open, so its line does not parse.
void addNotificationEvents(const XmlNode& element, ElementLine& line)
{
    String events("-events:\"");
    bool any = false;
    for (const XmlNode& child : element.children()) {
        if (!child.isElement())
            continue;
        for (const XmlAttribute& attribute : child.attributes()) {
            if (any)
                events.append("|");
            events.append(attribute.value.c_str());
            any = true;
        }
    }
    if (any)
        events.append("\" ");
    line.raw(events);
}

String elementLine(const XmlNode& element, String& shown)
{
    std::string name = element.name();
    if (element.hasAttribute("value")) {
        String line = String(name.c_str()) + " = " +
                      ConfTokenizer::quote(String(element.attribute("value").c_str())) + "\n";
        shown = line;
        return line;
    }
    ElementLine line;
    if (const char* word = commandWord(name))
        line.word(word);
    for (const XmlAttribute& attribute : element.attributes()) {
        if (attribute.name == "name" || attribute.name == "target")
            line.argument(attribute.value);
        else
            line.option(attribute.name, attribute.value);
    }
    if (name == "plugin")
        addPluginOptions(element, line);
    else if (name == "notification")
        addNotificationEvents(element, line);
    shown = line.shown();
    return line.line();
}

// Cuts the line ends off a piece of a line; true when there was one.
bool chopLineEnd(char* piece)
{
    size_t length = std::strlen(piece);
    bool complete = false;
    while (length > 0 && (piece[length - 1] == '\n' || piece[length - 1] == '\r')) {
        piece[--length] = 0;
        complete = true;
    }
    return complete;
}

bool endsWithLineFeed(const char* piece)
{
    size_t length = std::strlen(piece);
    return length > 0 && piece[length - 1] == '\n';
}

class InputFile {
public:
    explicit InputFile(const char* path) : m_file(std::fopen(path, "rbe")) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    FILE* get() const { return m_file; }

private:
    FILE* m_file;
};

}

bool readConfig(Configuration& configuration, ConfActions* actions)
{
    const char* fileName = configuration.m_fileName.data();
    const char* dot = std::strrchr(fileName, '.');
    const char* extension = dot ? dot + 1 : "";
    LOG(3, LogConf, "readConfig(): file extension is '%s'", extension);
    if (strcasecmp(extension, "cfg") == 0)
        return configuration.readXMLConfig(actions);
    if (strcasecmp(extension, "conf") == 0)
        return configuration.readTXTConfig(actions);
    LOG_ALWAYS(LogConf, "ERROR: Unknown configuration file extesion '%s'. Can't load configuration file '%s'.",
               extension, fileName);
    return false;
}

// A failure inside the reader ends the read, so the start stops instead of running half-configured.
bool Configuration::readXMLConfig(ConfActions* actions)
{
    try {
        return loadXmlConfig(actions);
    } catch (...) {
        LOG_ALWAYS(LogConf, "readXML(): Exception 0x%x!", 0u);
        return false;
    }
}

bool Configuration::readTXTConfig(ConfActions* actions)
{
    try {
        return loadTxtConfig(actions);
    } catch (...) {
        LOG(1, LogConf, "readTXTConfig(): Exception 0x%x!", 0u);
        return false;
    }
}

bool Configuration::loadXmlConfig(ConfActions* actions)
{
    m_document = std::make_unique<XmlDocument>();
    LOG(3, LogConf, "Document created.");
    if (m_document->load(m_fileName.data())) {
        LOG_ALWAYS(LogConf, "Error parsing configuration file: '%s'!", m_document->errorText().c_str());
        return false;
    }
    LOG(3, LogConf, "Document loaded.");
    for (const XmlNode& group : m_document->document().select("//configuration/*")) {
        std::string name = group.name();
        bool settings = name == "parameters" || name == "initiators";
        m_current = findOrAddSection(name.c_str());
        for (const XmlNode& element : group.select(settings ? ".//*[@value]" : "*"))
            loadXmlElement(element);
    }
    applySettings(actions);
    return true;
}

void Configuration::loadXmlElement(const XmlNode& element)
{
    String shown;
    String line = elementLine(element, shown);
    ConfTokenizer tokenizer(line.data());
    String token;
    ConfTokenKind kind = tokenizer.next(token);
    tokenizer.rewind();
    ConfItem* item = nullptr;
    if (kind == ConfTokenKind::Word) {
        LOG(1, LogConf, "read command: %s", shown.data());
        item = new ConfCommand();
    } else if (kind == ConfTokenKind::VariableName) {
        item = new ConfVariable(String(), String());
    } else {
        return;
    }
    item->m_element = element;
    String error;
    if (item->parse(tokenizer, error) != 0) {
        LOG_ALWAYS(LogConf, "%s.", error.data());
        delete item;
        return;
    }
    if (!m_current)
        m_current = findOrAddSection("");
    m_current->m_items.append(item);
}

bool Configuration::loadTxtConfig(ConfActions* actions)
{
    LOG_ALWAYS(LogConf, "Using text configuration file (not XML):");
    LOG_ALWAYS(LogConf, "- Configuration changes will not be saved.");
    LOG_ALWAYS(LogConf, "- ACL functionality is not supported without XML configuration file.");
    if (!std::strstr(m_fileName.data(), ".conf"))
        LOG_ALWAYS(LogConf, "WARNING: configuration file in text format must have '.conf' extension.");
    InputFile file(m_fileName.data());
    if (!file.get()) {
        LOG(1, LogConf, "Cannot open '%s'.", m_fileName.data());
        return true;
    }
    char piece[TextLineBuffer];
    while (std::fgets(piece, sizeof piece, file.get())) {
        if (std::strstr(piece, "<?xml")) {
            LOG_ALWAYS(LogConf, "WARNING: configuration file in XML format must have '.cfg' extension.");
            m_sections.clear();
            m_current = nullptr;
            return true;
        }
        bool complete = chopLineEnd(piece);
        parseLine(piece);
        // The rest of an overlong line is dropped.
        while (!complete && std::fgets(piece, sizeof piece, file.get()))
            complete = endsWithLineFeed(piece);
    }
    applySettings(actions);
    return true;
}
