#include "DetachCommandLine.h"

#include <cstring>

namespace {

std::string linePiece(const char* argument)
{
    if (std::strchr(argument, ' '))
        return std::string("\"") + argument + "\" ";
    return std::string(argument) + " ";
}

void appendFitting(std::string& line, const char* argument)
{
    std::string piece = linePiece(argument);
    if (line.size() + piece.size() <= DetachLineLimit)
        line += piece;
}

}

std::string detachCommandLine(int argc, char** argv)
{
    std::string line;
    appendFitting(line, argv[0]);
    appendFitting(line, "--console");
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-d") != 0)
            appendFitting(line, argv[i]);
    return line;
}

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool inArgument = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (c == ' ' && !quoted) {
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current.push_back(c);
            inArgument = true;
        }
    }
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}
