#pragma once
#include <string>

// The fields of an init string "kind|recepient|mailFrom|host|port". Empty fields are skipped,
// so the ones after them move up; the kind is lower-cased.
struct InitString {
    static constexpr size_t Limit = 259;
    static constexpr int FieldCount = 5;

    explicit InitString(const char* text);

    std::string kind;
    std::string recepient;
    std::string mailFrom;
    std::string host;
    std::string port;
};
