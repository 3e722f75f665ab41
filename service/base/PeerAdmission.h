#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// Places for connections from peers that nothing is known of yet (not logged in or on): a cap
// in all and a share of one address. When the cap is full a newcomer takes the place of the
// connection that has waited longest without a complete request, from the address holding
// the most, so that no set of peers holds every place for long. That connection's socket is
// shut down, so its owner sees the peer gone and gives the place back; until then the place
// still counts, in its address's share and in a bound of twice the cap, so that threads and
// descriptors stay bounded however fast peers reopen what is closed.
class PeerAdmission {
public:
    enum class Refusal { None, Cap, AddressCap };
    using Place = uint64_t;

    PeerAdmission(int cap, int perAddress);

    // The socket stays open until its place is left. `place` is 0 when refused.
    Refusal enter(uint32_t address, int socket, int64_t nowMs, Place& place);
    // A complete request came on the place's connection.
    void heard(Place place, int64_t nowMs);
    void leave(Place place);
    void setCap(int cap, int perAddress);
    int cap() const { return m_cap.load(); }
    int perAddressCap() const { return m_perAddress.load(); }
    // Places held, those being given up included.
    int held() const { return m_held.load(); }

private:
    struct Holder {
        uint32_t address;
        int socket;
        int64_t heardMs;
        bool ending;
    };

    // Under the lock: false when every place is being given up already.
    bool makeRoom();

    std::mutex m_lock;
    std::unordered_map<Place, Holder> m_holders;
    // Places by address, those being given up included; only addresses that hold one.
    std::unordered_map<uint32_t, int> m_byAddress;
    // Places not being given up.
    int m_active = 0;
    Place m_nextPlace = 1;
    std::atomic<int> m_held{0};
    std::atomic<int> m_cap;
    std::atomic<int> m_perAddress;
};
