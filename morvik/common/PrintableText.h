#pragma once

#include <string>
#include <string_view>

namespace morvik {

// Texts that a remote target chooses (target names, volume labels, libiscsi's error texts that
// quote them) reach records, logs and the desktop. A character is printable here when it is
// valid UTF-8 and neither a C0 or C1 control nor DEL: escapes never reach a terminal or a window.
bool isPrintable(std::string_view text);
// Every character that is not printable, and each stray byte, becomes the replacement.
std::string printable(std::string_view text, char replacement = '?');
// For logs: every byte of a character that is not printable as \xNN.
std::string escaped(std::string_view text);

}
