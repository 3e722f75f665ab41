#pragma once
#include <string>

// A body as the DATA command carries it: every line ends in CR LF and a line that begins with
// a dot gets a second one, so no line of the body can end the mail.
std::string smtpDataText(const std::string& body);
// A header value on one line: CR and LF become blanks.
std::string smtpHeaderText(const std::string& value);
