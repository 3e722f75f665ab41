// The login key negotiation: each line of the input is one received text segment (pairs ending
// in NUL), its first byte choosing the stage, leading login and sending side.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzLog.h"
#include "iScsiParams.h"

namespace {

constexpr uint32_t AnswerSize = 8192;
constexpr uint32_t StageBits[] = {KEY_USAGE_SECURITY, KEY_USAGE_OPERATIONAL, KEY_USAGE_FULL_FEATURE,
                                  KEY_USAGE_OPERATIONAL};

uint32_t filterOf(uint8_t selector)
{
    uint32_t filter = StageBits[selector & 3];
    if (selector & 4)
        filter |= KEY_USAGE_LEADING;
    // The key set is read by the target, or by this side as initiator of a Text exchange.
    filter |= (selector & 8) ? KEY_USAGE_BY_INITIATOR : KEY_USAGE_BY_TARGET;
    return filter;
}

bool isNumber(const iScsiParam& key) { return key.has(KEY_TYPE_NUMERIC | KEY_TYPE_RANGE); }

// Negotiated numbers stay inside their key's range, and the first burst inside the burst.
void checkValues(const iScsiParams& keys, const std::vector<bool>& validAtStart)
{
    size_t index = 0;
    for (ListWalk<iScsiParam> walk(keys); walk && index < validAtStart.size(); walk.advance(), ++index) {
        const iScsiParam& key = **walk;
        if (validAtStart[index] && !key.isValueValid(key.m_value)) {
            std::fprintf(stderr, "%s = %u is outside its range\n", key.m_name.data(), key.m_value);
            std::abort();
        }
    }
    iScsiParam* first = keys.find("FirstBurstLength", KEY_USAGE_BY_BOTH);
    iScsiParam* burst = keys.find("MaxBurstLength", KEY_USAGE_BY_BOTH);
    if (first && burst && first->m_value > burst->m_value) {
        std::fprintf(stderr, "FirstBurstLength %u > MaxBurstLength %u\n", first->m_value, burst->m_value);
        std::abort();
    }
}

// Every answer is a run of name=value pairs, each ending in NUL.
void checkAnswer(const char* answer, int length)
{
    for (int at = 0; at < length;) {
        const char* pair = answer + at;
        size_t pairLength = strnlen(pair, size_t(length - at));
        if (at + int(pairLength) >= length || !std::memchr(pair, '=', pairLength) || pair[0] == '=') {
            std::fprintf(stderr, "malformed answer pair at %d\n", at);
            std::abort();
        }
        at += int(pairLength) + 1;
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
    std::unique_ptr<iScsiParams> keys(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION));
    if (!keys)
        return 0;
    std::vector<bool> validAtStart;
    for (ListWalk<iScsiParam> walk(*keys); walk; walk.advance())
        validAtStart.push_back(isNumber(**walk) && (*walk)->isValueValid((*walk)->m_value));
    iScsiLoginValues values;
    if (size && (data[0] & 0x80))
        keys->offerTargetValues(values);
    std::vector<char> answer(AnswerSize);
    const uint8_t* end = data + size;
    for (const uint8_t* line = data; line < end;) {
        const uint8_t* lineEnd = static_cast<const uint8_t*>(std::memchr(line, '\n', size_t(end - line)));
        if (!lineEnd)
            lineEnd = end;
        if (lineEnd > line) {
            uint32_t filter = filterOf(line[0]);
            const char* text = reinterpret_cast<const char*>(line + 1);
            uint32_t length = uint32_t(lineEnd - line - 1);
            keys->updateFromString(text, length, filter);
            if (filter & KEY_USAGE_OPERATIONAL)
                keys->enforceTargetValues(values);
            bool complete = true;
            int written = keys->createKeys(answer.data(), AnswerSize, filter, complete);
            if (written > int(AnswerSize))
                std::abort();
            if (written > 0)
                checkAnswer(answer.data(), written);
            checkValues(*keys, validAtStart);
        }
        line = lineEnd + 1;
    }
    keys->resetUnnegotiated();
    checkValues(*keys, validAtStart);
    return 0;
}
