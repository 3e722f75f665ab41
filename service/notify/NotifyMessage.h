#pragma once
#include <cstddef>
#include <string>

// One message of a channel, cut to the library's fields.
struct NotifyMessage {
    static constexpr size_t SubjectLimit = 259;
    static constexpr size_t BodyLimit = 2047;

    NotifyMessage(const char* subject, const char* body);

    std::string subject;
    std::string body;
};

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string cutText(const std::string& text, size_t limit);
