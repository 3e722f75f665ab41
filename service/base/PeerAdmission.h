#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "PeerPenalties.h"

// Places for connections from peers that nothing is known of yet (not logged in or on): a cap
// in all and a share of one address. When the cap (or, where room is made inside it, a share)
// is full a newcomer takes the place of another connection, chosen in this order: one of an
// address under penalty (or lately so, the latest first), of the address holding the most, of a connection that did what no
// logon needs (a failed try, lines that are no logon), then the one that has waited longest
// without a complete request. A newcomer from an address under penalty takes only such a
// marked place. A request that was sent and waits its turn is never taken, within a bound
// that keeps such requests from holding the cap. The machine's own connections are never
// penalized and give up their places last: within their share, no other peer keeps them out. A taken place's socket is shut down, so its owner sees the
// peer gone and gives the place back; until then the place still counts, in its address's
// share and in a bound of twice the cap, so that threads and descriptors stay bounded however
// fast peers reopen what is closed.
class PeerAdmission {
public:
    enum class Refusal { None, Cap, AddressCap, Penalty };
    using Place = uint64_t;

    struct Entry {
        Refusal refusal = Refusal::None;
        // 0 when refused.
        Place place = 0;
        // Whose place was taken, when one was.
        bool tookPlace = false;
        uint32_t tookFrom = 0;
        // What is left of the address's penalty when refused for it.
        int64_t penaltyMs = 0;
    };

    // roomInShare: a newcomer beyond its address's share takes the place of one of that
    // address's connections instead of being refused.
    PeerAdmission(int cap, int perAddress, bool roomInShare = false);

    // The socket stays open until its place is left. `local`: the peer is this machine.
    Entry enter(uint32_t address, int socket, int64_t nowMs, bool local);
    // A complete request came on the place's connection.
    void heard(Place place, int64_t nowMs);
    // The connection did what no logon needs; its place is given up before others'.
    void marked(Place place);
    // A request was sent and waits its turn (or no longer waits); true when its place is
    // kept from being taken meanwhile.
    bool waiting(Place place, bool waits);
    // loggedOn: the place is left because its peer logged on (or in).
    void leave(Place place, int64_t nowMs, bool loggedOn);
    void setCap(int cap, int perAddress);
    int cap() const { return m_cap.load(); }
    int perAddressCap() const { return m_perAddress.load(); }
    // Places held, those being given up included.
    int held() const { return m_held.load(); }

    // The peer reached the address it comes from: a connection of the machine itself.
    static bool fromThisHost(int socket, uint32_t address);

private:
    struct Holder {
        uint32_t address;
        int socket;
        int64_t heardMs;
        bool local;
        bool ending = false;
        bool waits = false;
        bool kept = false;
        int marks = 0;
    };

    // Under the lock: the place the newcomer may take, null when none.
    Holder* chooseRoom(uint32_t address, bool local, bool insideAddress, int64_t nowMs, bool& penaltyBarred);
    bool before(const Holder& a, const Holder& b, int64_t nowMs, std::unordered_map<uint32_t, int>& active,
                bool insideAddress);
    bool mayKeep(const Holder& holder) const;
    // Waiting requests not kept yet take the room in the bound that others left, oldest first.
    void keepWaiting();
    void takePlace(Holder& holder, int64_t nowMs);

    std::mutex m_lock;
    std::unordered_map<Place, Holder> m_holders;
    // Places by address, those being given up included; only addresses that hold one.
    std::unordered_map<uint32_t, int> m_byAddress;
    PeerPenalties m_penalties;
    // Places not being given up.
    int m_active = 0;
    Place m_nextPlace = 1;
    bool m_roomInShare;
    std::atomic<int> m_held{0};
    std::atomic<int> m_cap;
    std::atomic<int> m_perAddress;
};
