#include "DriveLetters.h"

std::map<char, uint32_t> assignDriveLetters(const std::set<uint32_t>& cdroms,
                                            const std::map<uint32_t, char>& pins,
                                            const std::set<char>& taken)
{
    std::map<char, uint32_t> letters;
    std::set<char> used = taken;
    for (const auto& [cdrom, letter] : pins)
        used.insert(letter);
    for (const auto& [cdrom, letter] : pins)
        if (cdroms.count(cdrom) && !taken.count(letter))
            letters[letter] = cdrom;
    char next = 'D';
    for (uint32_t cdrom : cdroms) {
        if (pins.count(cdrom))
            continue;
        while (next <= 'Z' && used.count(next))
            ++next;
        if (next > 'Z')
            break;
        letters[next] = cdrom;
        used.insert(next++);
    }
    return letters;
}
