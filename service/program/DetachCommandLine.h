#pragma once
#include <string>
#include <vector>

// The detached start's command line: the program path, "--console", then every run argument
// but "-d", in order, each followed by one blank and written in double quotes when it holds a
// blank; at most DetachLineLimit bytes, an argument that does not fit is dropped.
constexpr size_t DetachLineLimit = 4095;
std::string detachCommandLine(int argc, char** argv);

// The arguments the new process gets from such a line: blanks outside double quotes part them,
// the quotes themselves are dropped.
std::vector<std::string> splitCommandLine(const std::string& line);
