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
// that keeps such requests from holding the cap; one that waits for a check, and a place
// heard within the grace, are not taken while their address is in good standing: a flood
// from addresses never seen then meets a full cap instead of closing them. The machine's own connections are never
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
    // graceMs: a place of a peer in good standing is not taken for this long after it was last
    // heard, so that a person may read before typing.
    PeerAdmission(int cap, int perAddress, bool roomInShare = false, int64_t graceMs = 0);

    // The socket stays open until its place is left. `local`: the peer is this machine.
    Entry enter(uint32_t address, int socket, int64_t nowMs, bool local);
    // A complete request came on the place's connection.
    void heard(Place place, int64_t nowMs);
    // The connection did what no logon needs; its place is given up before others'.
    void marked(Place place);
    // What a request that was sent waits for: its address's turn, or a check the service has
    // no room for yet.
    enum class Wait { None, Turn, Check };
    // True when the place is kept from being taken meanwhile.
    bool waiting(Place place, Wait wait);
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
        // Which of the places heard in one millisecond was heard first.
        uint64_t heardOrder;
        bool local;
        bool ending = false;
        bool waits = false;
        bool checks = false;
        bool kept = false;
        int marks = 0;
    };

    // Under the lock: the place the newcomer may take, null when none.
    Holder* chooseRoom(uint32_t address, bool local, bool insideAddress, int64_t nowMs, bool& penaltyBarred);
    bool before(const Holder& a, const Holder& b, int64_t nowMs, std::unordered_map<uint32_t, int>& active,
                bool insideAddress);
    bool mayKeep(const Holder& holder) const;
    bool spared(const Holder& holder, int64_t nowMs) const;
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
    uint64_t m_heardCount = 0;
    bool m_roomInShare;
    int64_t m_graceMs;
    std::atomic<int> m_held{0};
    std::atomic<int> m_cap;
    std::atomic<int> m_perAddress;
};
