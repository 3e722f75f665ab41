// The configuration and control line parser: each line of the input goes through the tokenizer
// and the item parsers (section, variable, command), as a text configuration file would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfCommand.h"
#include "ConfTokenizer.h"
#include "Configuration.h"
#include "FuzzLog.h"

namespace {

// Tokens always advance, and a word quoted by quote() reads back as itself.
void tokenize(const std::string& line)
{
    ConfTokenizer tokenizer(line.c_str());
    String token;
    size_t tokens = 0;
    for (;;) {
        ConfTokenKind kind = tokenizer.next(token);
        if (kind == ConfTokenKind::End || kind == ConfTokenKind::Error)
            return;
        if (++tokens > line.size() + 1) {
            std::fprintf(stderr, "the tokenizer does not advance\n");
            std::abort();
        }
        bool quotable = !std::strchr(token.data(), '"') || !std::strchr(token.data(), '\'');
        if (kind != ConfTokenKind::Word || !quotable)
            continue;
        String quoted = ConfTokenizer::quote(token);
        ConfTokenizer again(quoted.data());
        String back;
        if (again.next(back) != ConfTokenKind::Word || back.differs(token)) {
            std::fprintf(stderr, "quote() does not read back: [%s] -> [%s]\n", token.data(), quoted.data());
            std::abort();
        }
    }
}

void exercise(ConfItem& item, FILE* sink)
{
    item.print(sink);
    ItemList results;
    String text;
    item.getResults(results, text);
    if (item.kind() == ConfKindCommand) {
        ItemList arguments;
        static_cast<ConfCommand&>(item).getArguments(arguments, text);
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quietFuzzLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* sink = std::fopen("/dev/null", "w");
    Configuration configuration(String("fuzz.conf"));
    std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(at, end - at);
        at = end + 1;
        tokenize(line);
        if (ConfItem* item = configuration.parseLine(line.c_str()))
            exercise(*item, sink);
    }
    return 0;
}
