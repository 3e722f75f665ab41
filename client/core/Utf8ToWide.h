#pragma once

#include <QString>
#include <string_view>

// Well-formed UTF-8 (RFC 3629) to UTF-16; the result ends before the first ill-formed or cut
// sequence.
QString Utf8ToWide(std::string_view text);
