#include "ConfCommand.h"

#include "ConfActions.h"
#include "ConfSecrets.h"
#include "ConfTokenizer.h"
#include "Configuration.h"
#include "LogMessage.h"
#include "PeerText.h"
#include "SharedLineRateLimit.h"

namespace {

void copyItems(const ItemList& from, ItemList& to)
{
    for (ListWalk<ParamItem> item(from); item; item.advance())
        to.append(new ParamItem(**item));
}

int dispatch(ConfActions& actions, ConfCommand& command, String& message, int flag)
{
    const String& word = command.m_name;
    if (word.equals("add"))
        return actions.add(command, message, flag);
    if (word.equals("allow"))
        return actions.allow(command, message, flag);
    if (word.equals("notification"))
        return actions.addNotification(command, message);
    if (word.equals("addplugin"))
        return actions.addPlugin(command, message);
    if (word.equals("acl"))
        return 0;
    message = "Invalid command '" + word + "'.";
    return 1;
}

}

ConfCommand::ConfCommand(const String& word, ItemList& arguments) : ConfItem(word)
{
    m_arguments.moveFrom(arguments);
}

int ConfCommand::parse(ConfTokenizer& tokenizer, String& error)
{
    m_arguments.clear();
    m_results.clear();
    String token;
    if (tokenizer.next(token) != ConfTokenKind::Word) {
        error = "Command name expected.";
        return 1;
    }
    m_name = token;
    LOG_PEER(3, LogConf, "Loaded '%s':", peerText(m_name).data());
    for (;;) {
        switch (tokenizer.next(token)) {
        case ConfTokenKind::Option: {
            String option(token);
            if (tokenizer.next(token) != ConfTokenKind::OptionValue) {
                error = "Option value expected.";
                return 1;
            }
            m_arguments.append(new ParamItem(option, token));
            LOG_PEER(3, LogConf, "  -%s:\"%s\"", peerText(option).data(),
                     peerText(shownValue(token, isSecretOption(option))).data());
            break;
        }
        case ConfTokenKind::Word:
            m_arguments.append(new ParamItem(String(), token));
            LOG_PEER(3, LogConf, "  \"%s\"", peerText(token).data());
            break;
        case ConfTokenKind::End:
            return 0;
        default:
            error = "Broken command.";
            return 1;
        }
    }
}

void ConfCommand::getResults(ItemList& out, String& text)
{
    copyItems(m_results, out);
    text.append(m_result);
}

void ConfCommand::getArguments(ItemList& out, String& text)
{
    copyItems(m_arguments, out);
    text.append(m_result);
}

void ConfCommand::print(FILE* file) const
{
    std::fprintf(file, "%s", m_name.data());
    for (ListWalk<ParamItem> item(m_arguments); item; item.advance()) {
        const ParamItem& argument = **item;
        String shown(shownValue(argument.value, isSecretOption(argument.name)));
        if (argument.name.isEmpty())
            std::fprintf(file, " %s", ConfTokenizer::quote(shown).data());
        else
            std::fprintf(file, " -%s:%s", argument.name.data(), ConfTokenizer::quote(shown).data());
    }
    std::fprintf(file, "\n");
}

int ConfCommand::apply(ConfActions* actions, String& message, int flag)
{
    int result = dispatch(ConfActions::orDefault(actions), *this, message, flag);
    m_modified = false;
    if (result != 0)
        LOG_ALWAYS(LogConf, "%s", message.data());
    else
        LOG(1, LogConf, "%s", message.data());
    return result;
}

void ConfCommand::writeXml(Configuration* configuration, const String& section)
{
    if (!configuration->canSave())
        return;
    const char* elementName = nullptr;
    const char* firstArgument = nullptr;
    if (m_name.equals("allow")) {
        elementName = "permission";
        firstArgument = "device";
    } else if (m_name.equals("add")) {
        elementName = "device";
        firstArgument = "name";
    } else {
        return;
    }
    XmlNode group = configuration->madeGroupElement(section.data());
    if (!group)
        return;
    XmlNode element = group.getChild(elementName, false);
    for (ListWalk<ParamItem> item(m_arguments); item; item.advance()) {
        const ParamItem& argument = **item;
        if (!argument.name.isEmpty()) {
            element.setAttribute(argument.name.data(), argument.value.data());
        } else if (firstArgument) {
            element.setAttribute(firstArgument, argument.value.data());
            firstArgument = nullptr;
        } else {
            element.setAttribute("target", argument.value.data());
        }
    }
    m_element = element;
    configuration->save();
}
