#include "NotifyMessage.h"

NotifyMessage::NotifyMessage(const char* subject, const char* body)
    : subject(cutText(subject ? subject : "", SubjectLimit)), body(cutText(body ? body : "", BodyLimit))
{
}

std::string cutText(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    // Continuation bytes are 10xxxxxx: back up to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}
