/*
 * Drives SCSI commands through an iScsiTarget with one attached RAM disk and checks how
 * reservations decide which initiator may use it. A fixture owns the server, device and target,
 * and its helpers wrap the building of a command, the sending of it for one nexus and the check
 * that it completed once. Tests run commands from several nexuses in a fixed order, because
 * registrations, reservations and pending notices persist on the target between commands. They
 * cover standard RESERVE/RELEASE, persistent reservations, table limits, session ends, a device
 * with reservations switched off, and concurrent use.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeScsiTask.h"
#include "FakeServerLink.h"
#include "RowName.h"
#include "LunReservation.h"
#include "ScsiCommands.h"
#include "TestScsiDevice.h"
#include "iScsiTarget.h"

namespace {

using Result = FakeScsiTask::Result;
constexpr uint8_t Conflict = ScsiStatusReservationConflict;
constexpr uint8_t Good = ScsiStatusGood;
constexpr uint8_t Check = ScsiStatusCheckCondition;
// The keys must differ from each other and from zero: zero as a reservation key means "no key",
// and zero as a service action key unregisters.
constexpr uint64_t KeyA = 0x1111222233334444ull;
constexpr uint64_t KeyB = 0xAAAABBBBCCCCDDDDull;
constexpr uint64_t KeyC = 0x0000000000000C0Cull;

uint64_t be64(const std::vector<uint8_t>& data, size_t at)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = (value << 8) | data.at(at + i);
    // Shifts in one byte at a time, so the first byte ends up highest. The at() call throws on a
    // short reply, which fails the test instead of reading past the end.
    return value;
}

uint32_t be32(const std::vector<uint8_t>& data, size_t at)
{
    // The first bytes are widened to uint32_t before the shift, since a uint8_t would promote to a
    // signed int and 0x80 or more would reach its sign bit. Bytes 0, 0, 0, 16 give 16.
    return (uint32_t(data.at(at)) << 24) | (uint32_t(data.at(at + 1)) << 16) | (uint32_t(data.at(at + 2)) << 8) |
           data.at(at + 3);
}

class ReservationTest : public ::testing::Test {
protected:
    // The target is assigned before the assertion, so TearDown still has a valid pointer when
    // attaching fails.
    void SetUp() override
    {
        device.reset(TestScsiDevice::ramDisk(&server, "PhysicalDrive1", 64));
        target = new iScsiTarget(&server, "iqn.2026-12.example.halvex:$(host).$(symid)");
        ASSERT_TRUE(target->attachToDevice(device.get(), false));
    }
    void TearDown() override
    {
        // Detaching comes first, while both objects exist: the target ends with release(), and the
        // device is destroyed later, with the fixture's members.
        target->detachFromDevice();
        target->release();
    }

    Result send(FakeScsiTask& task, const cmd::Bytes& cdb, uint32_t direction = 0, uint32_t length = 0,
                const cmd::Bytes& data = {})
    {
        Result result = task.run(*target, cdb, direction, length, data);
        // A task answered twice or not at all fails here, whatever its status. This has to be
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns a Result.
        EXPECT_EQ(result.completions, 1);
        return result;
    }
    Result read(FakeScsiTask& task) { return send(task, cmd::read10(0, 1), SSC_DATA_IN, 512); }
    Result write(FakeScsiTask& task) { return send(task, cmd::write10(0, 1), SSC_DATA_OUT, 512, cmd::Bytes(512, 7)); }
    // The argument order is service action, type, the nexus's own reservation key, then the
    // service action key, which is the new key for REGISTER and the victim's key for PREEMPT.
    Result prOut(FakeScsiTask& task, uint8_t action, uint8_t type, uint64_t key, uint64_t actionKey)
    {
        return send(task, cmd::prOut(action, type), SSC_DATA_OUT, 24, cmd::prOutParams(key, actionKey));
    }
    // Sends reservation key 0, so it succeeds only for a nexus without a registration. To change
    // or remove an existing key, call prOut with the current key or use action 6.
    Result registerKey(FakeScsiTask& task, uint64_t key) { return prOut(task, 0, 0, 0, key); }
    Result prReserve(FakeScsiTask& task, uint64_t key, uint8_t type) { return prOut(task, 1, type, key, 0); }
    // The allocation length goes into the CDB and is also the transfer length, so a small value
    // tests how the reply is cut.
    Result readKeys(FakeScsiTask& task, uint16_t allocation = 256)
    {
        return send(task, cmd::prIn(0, allocation), SSC_DATA_IN, allocation);
    }
    // A full reply is 24 bytes: an 8-byte header and a 16-byte descriptor with the key at offset 8
    // and scope and type at offset 21. With no reservation, just the 8 header bytes are
    // transferred.
    Result readReservation(FakeScsiTask& task) { return send(task, cmd::prIn(1, 24), SSC_DATA_IN, 24); }
    // Each call in these tests is preceded by its own openSession on the target; keep the two in
    // pairs.
    void closeSession(FakeScsiTask& task) { target->closeSession(nullptr, task.nexus()); }

    // Key 5 is ILLEGAL REQUEST, a refused command; key 6 is UNIT ATTENTION, a pending notice about
    // something another nexus did.
    static void expectSense(const Result& result, uint8_t key, uint8_t asc, uint8_t ascq)
    {
        EXPECT_EQ(result.status, Check);
        EXPECT_EQ(result.senseKey, key);
        EXPECT_EQ(result.asc, asc);
        EXPECT_EQ(result.ascq, ascq);
    }

    // The server is declared before the device that is given its address, so it is destroyed after
    // it.
    FakeServerLink server;
    std::unique_ptr<TestScsiDevice> device;
    iScsiTarget* target = nullptr;
    // Three nexuses with different initiator names and ISIDs. The tests often use c, unregistered,
    // as an observer.
    FakeScsiTask a{"iqn.a,00023D000001", 1};
    FakeScsiTask b{"iqn.b,00023D000002", 2};
    FakeScsiTask c{"iqn.c,00023D000003", 3};
};

TEST_F(ReservationTest, StandardReserveAndReleaseBetweenTwoNexuses)
{
    ASSERT_TRUE(target->openSession(nullptr));
    Result reserved = send(a, cmd::reserve6());
    EXPECT_EQ(reserved.status, Good);
    EXPECT_TRUE(reserved.bufferFromTarget);
    EXPECT_EQ(device->dispatched(), 0) << "reservation commands never reach the device";

    // Unlike a type 1 persistent reservation, a standard one blocks reads as well as writes by
    // others.
    EXPECT_EQ(read(b).status, Conflict);
    EXPECT_EQ(write(b).status, Conflict);
    EXPECT_EQ(send(b, cmd::inquiry(), SSC_DATA_IN, 36).status, Good);
    Result luns = send(b, cmd::reportLuns(16), SSC_DATA_IN, 16);
    EXPECT_EQ(luns.status, Good);
    // One LUN is listed: a list length of 8, four reserved bytes, then eight zero bytes for LUN 0.
    EXPECT_EQ(luns.data, (cmd::Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(send(b, cmd::release6()).status, Good) << "a RELEASE from a non-holder answers GOOD";
    EXPECT_EQ(read(b).status, Conflict) << "and leaves the reservation in place";
    EXPECT_EQ(send(b, cmd::reserve6()).status, Conflict);
    EXPECT_EQ(read(a).status, Good);
    EXPECT_EQ(write(a).status, Good);

    closeSession(a);
    EXPECT_EQ(send(b, cmd::reserve6()).status, Good) << "the holder's session end releases it";
    EXPECT_EQ(read(a).status, Conflict);
    EXPECT_EQ(send(b, cmd::release6()).status, Good);
    EXPECT_EQ(read(a).status, Good);
}

TEST_F(ReservationTest, StartStopAndMediumRemovalPassOnlyInTheirHarmlessForms)
{
    ASSERT_EQ(send(a, cmd::reserve6()).status, Good);
    // In START STOP UNIT, bit 0 of byte 4 is START and bit 1 is load/eject, so 0x02 means stop and
    // eject. In command 0x1E, bit 0 of the same byte prevents removal.
    EXPECT_EQ(send(b, {0x1B, 0, 0, 0, 0x01, 0}).status, Good) << "START";
    EXPECT_EQ(send(b, {0x1B, 0, 0, 0, 0x02, 0}).status, Conflict) << "eject";
    EXPECT_EQ(send(b, {0x1E, 0, 0, 0, 0x00, 0}).status, Good) << "allow removal";
    EXPECT_EQ(send(b, {0x1E, 0, 0, 0, 0x01, 0}).status, Conflict) << "prevent removal";
}

TEST_F(ReservationTest, ExtentAndThirdPartyReservationsAreRefused)
{
    // 0x01 is the extent bit of RESERVE(6) and 0x10 the third-party bit of RESERVE(10). Both get
    // "invalid field in CDB" (24h/00h), and the read by b then shows that no reservation was left
    // behind.
    expectSense(send(a, cmd::reserve6(0x01)), 5, 0x24, 0);
    expectSense(send(a, cmd::reserve10(0x10)), 5, 0x24, 0);
    EXPECT_EQ(read(b).status, Good) << "nothing was reserved";
}

// One expectation: nexus a holds a reservation of this type, and the flags say whether b is
// registered and what b may then do.
struct AccessCase {
    uint8_t type;
    bool otherRegistered;
    bool otherReads;
    bool otherWrites;
};

class PersistentTypeTest : public ReservationTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PersistentTypeTest, OtherNexusAccessFollowsTheType)
{
    const AccessCase& row = GetParam();
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    // Registration has to precede the reservation here so that both states of b meet the same
    // reservation.
    if (row.otherRegistered) {
        ASSERT_EQ(registerKey(b, KeyB).status, Good);
    }
    ASSERT_EQ(prReserve(a, KeyA, row.type).status, Good);
    EXPECT_EQ(read(b).status, row.otherReads ? Good : Conflict);
    EXPECT_EQ(write(b).status, row.otherWrites ? Good : Conflict);
    EXPECT_EQ(read(a).status, Good);
    EXPECT_EQ(write(a).status, Good);
}

// Types 1 and 5 are write exclusive, 3 and 6 exclusive access. Registering does not help b against
// 1 or 3, but 5 and 6 are registrants-only, so {5, false, true, false} becomes {5, true, true,
// true} once b has a key.
INSTANTIATE_TEST_SUITE_P(Types, PersistentTypeTest,
                         ::testing::Values(AccessCase{1, false, true, false}, AccessCase{1, true, true, false},
                                           AccessCase{3, true, false, false}, AccessCase{5, false, true, false},
                                           AccessCase{5, true, true, true}, AccessCase{6, false, false, false},
                                           AccessCase{6, true, true, true}), rowName<AccessCase>);

TEST_F(ReservationTest, ReadKeysListsEveryRegistrationAndCutsAtTheAllocationLength)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);

    Result all = readKeys(c);
    ASSERT_EQ(all.status, Good);
    // An 8-byte header plus two 8-byte keys. The header holds the generation at offset 0 and the
    // length of the key list at offset 4, so that length is 16 while 24 bytes are transferred.
    EXPECT_EQ(all.transferred, 24u);
    EXPECT_EQ(be32(all.data, 0), 2u) << "generation";
    EXPECT_EQ(be32(all.data, 4), 16u);
    EXPECT_EQ(be64(all.data, 8), KeyA);
    EXPECT_EQ(be64(all.data, 16), KeyB);

    Result partial = readKeys(c, 16);
    ASSERT_EQ(partial.status, Good);
    EXPECT_EQ(partial.transferred, 16u);
    // The length field still reports the full 16 bytes although only one key fits, which tells the
    // initiator to ask again with a larger buffer.
    EXPECT_EQ(be32(partial.data, 4), 16u);
    EXPECT_EQ(be64(partial.data, 8), KeyA);

    // Four bytes cannot hold even the header, so the command is refused, not cut. Service action 2
    // on the next line is refused with the same sense.
    expectSense(readKeys(c, 4), 5, 0x24, 0);
    expectSense(send(c, cmd::prIn(2, 64), SSC_DATA_IN, 64), 5, 0x24, 0);
}

TEST_F(ReservationTest, RegisterChangesAndRemovesTheNexusKey)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    EXPECT_EQ(prOut(a, 0, 0, KeyA, KeyC).status, Good) << "REGISTER with the old key moves it";
    Result keys = readKeys(c);
    EXPECT_EQ(be32(keys.data, 4), 8u);
    EXPECT_EQ(be64(keys.data, 8), KeyC);

    // The nexus holds KeyC at this point, yet reservation key 0 is accepted, because action 6 does
    // not compare it.
    EXPECT_EQ(prOut(a, 6, 0, 0, KeyB).status, Good) << "REGISTER AND IGNORE EXISTING KEY";
    EXPECT_EQ(be64(readKeys(c).data, 8), KeyB);

    EXPECT_EQ(prOut(a, 0, 0, KeyB, 0).status, Good) << "a zero key unregisters";
    keys = readKeys(c);
    EXPECT_EQ(be32(keys.data, 4), 0u);
    EXPECT_EQ(keys.transferred, 8u);
    EXPECT_EQ(prReserve(a, KeyB, 1).status, Conflict) << "an unregistered nexus cannot reserve";
}

// REGISTER names the nexus's current key as its reservation key (0 when it has none); any other
// key is a conflict that changes nothing, else one initiator could replace another's registration.
TEST_F(ReservationTest, RegisterWithAKeyOtherThanTheNexusOwnConflicts)
{
    struct Row {
        const char* what;
        uint64_t registered;       // the nexus's key before, 0: not registered
        uint8_t action;            // 0 REGISTER, 6 REGISTER AND IGNORE EXISTING KEY
        uint64_t reservationKey;
        uint8_t status;
        uint64_t after;            // the nexus's key after, 0: not registered
    };
    const Row rows[] = {
        {"registered, another key", KeyA, 0, KeyB, Conflict, KeyA},
        {"registered, no key", KeyA, 0, 0, Conflict, KeyA},
        {"registered, its own key", KeyA, 0, KeyA, Good, KeyC},
        {"registered, ignoring the existing key", KeyA, 6, KeyB, Good, KeyC},
        {"not registered, a key", 0, 0, KeyB, Conflict, 0},
        {"not registered, no key", 0, 0, 0, Good, KeyC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The object is new for each row but the name is the same, so a registration left by one
        // row would be found by the next. That is why the loop ends by unregistering.
        FakeScsiTask nexus{"iqn.row,00023D0000AA", 10};
        if (row.registered) {
            ASSERT_EQ(registerKey(nexus, row.registered).status, Good);
        }
        EXPECT_EQ(prOut(nexus, row.action, 0, row.reservationKey, KeyC).status, row.status);
        const Result keys = readKeys(c);
        if (row.after) {
            ASSERT_EQ(be32(keys.data, 4), 8u);
            EXPECT_EQ(be64(keys.data, 8), row.after);
        } else {
            EXPECT_EQ(be32(keys.data, 4), 0u);
        }
        // Action 6 with a zero new key works from either state: it removes whatever key is there
        // and also answers GOOD when there is none.
        ASSERT_EQ(prOut(nexus, 6, 0, 0, 0).status, Good) << "unregistered again for the next row";
    }
}

// A reservation ends with its holder's registration: the next initiator can reserve at once,
// and the registrants of a registrants-only reservation are told. A new key keeps it.
TEST_F(ReservationTest, TheHolderUnregisteringReleasesItsReservation)
{
    for (uint8_t type : {1, 3, 5, 6}) {
        SCOPED_TRACE("type " + std::to_string(type));
        ASSERT_EQ(registerKey(a, KeyA).status, Good);
        ASSERT_EQ(registerKey(b, KeyB).status, Good);
        ASSERT_EQ(prReserve(a, KeyA, type).status, Good);
        ASSERT_EQ(prOut(a, 0, 0, KeyA, 0).status, Good);
        EXPECT_FALSE(target->reservation(0)->isReserved());
        EXPECT_EQ(readReservation(c).transferred, 8u) << "no reservation reported";
        // Only types 5 and 6 raise "reservations released" (2Ah/04h). The TEST UNIT READY after
        // this block shows that the notice came once, or for types 1 and 3 that none came.
        if (type == 5 || type == 6) {
            expectSense(send(b, cmd::testUnitReady()), 6, 0x2A, 0x04);
        }
        EXPECT_EQ(send(b, cmd::testUnitReady()).status, Good);
        EXPECT_EQ(prReserve(b, KeyB, type).status, Good);
        // CLEAR drops b's reservation and registration; a has already unregistered. Both must be
        // without a key here, or registerKey would conflict in the next round.
        ASSERT_EQ(prOut(b, 3, 0, KeyB, 0).status, Good);
    }

    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(prReserve(a, KeyA, 1).status, Good);
    ASSERT_EQ(prOut(a, 0, 0, KeyA, KeyC).status, Good);
    Result reservation = readReservation(c);
    ASSERT_EQ(reservation.transferred, 24u);
    EXPECT_EQ(be64(reservation.data, 8), KeyC) << "the holder keeps it under its new key";
    EXPECT_EQ(write(a).status, Good);
    EXPECT_EQ(write(b).status, Conflict);
}

TEST_F(ReservationTest, MalformedPersistentReserveOutIsRefused)
{
    // A parameter list of 20 bytes instead of 24 gives "parameter list length error" (1Ah/00h).
    // The next line has the right length, so it is the list's content that is refused (26h/00h).
    expectSense(send(a, cmd::prOut(0, 0, 20), SSC_DATA_OUT, 20, cmd::prOutParams(0, KeyA, false, 20)), 5, 0x1A, 0);
    expectSense(send(a, cmd::prOut(0), SSC_DATA_OUT, 24, cmd::prOutParams(0, KeyA, true)), 5, 0x26, 0);
    // With the nexus registered and KeyA supplied, the refusals below come from the type, scope or
    // service action and not from a key conflict.
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    EXPECT_EQ(prReserve(a, KeyB, 1).status, Conflict) << "mismatching reservation key";
    expectSense(prReserve(a, KeyA, 2), 5, 0x24, 0);
    // The upper four bits of 0x11 are the scope and the lower four the type. Type 1 is valid, so
    // it is scope 1 that is refused.
    expectSense(prOut(a, 1, 0x11, KeyA, 0), 5, 0x24, 0);
    expectSense(prOut(a, 5, 1, KeyA, KeyB), 5, 0x24, 0);
    expectSense(prOut(a, 7, 1, KeyA, 0), 5, 0x24, 0);
}

TEST_F(ReservationTest, ReserveTwiceAndReleaseWithOtherParameters)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(prReserve(a, KeyA, 1).status, Good);
    // Repeating the holder's own reservation with the same type is accepted. Another type
    // conflicts even for the holder, which has to release first.
    EXPECT_EQ(prReserve(a, KeyA, 1).status, Good);
    EXPECT_EQ(prReserve(a, KeyA, 3).status, Conflict);
    // The holder must name the type it reserved. Releasing type 1 as type 3 gives "invalid release
    // of persistent reservation" (26h/04h), and the reservation stays, as b's later write conflict
    // shows.
    expectSense(prOut(a, 2, 3, KeyA, 0), 5, 0x26, 0x04);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    EXPECT_EQ(prOut(b, 2, 1, KeyB, 0).status, Good) << "a RELEASE from a non-holder changes nothing";
    EXPECT_EQ(write(b).status, Conflict);
    EXPECT_EQ(prOut(a, 2, 1, KeyA, 0).status, Good);
    EXPECT_EQ(write(b).status, Good);
}

TEST_F(ReservationTest, PreemptMovesTheReservationAndNotifiesThePreemptedNexusOnce)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    ASSERT_EQ(prReserve(a, KeyA, 1).status, Good);
    EXPECT_EQ(prOut(b, 4, 1, KeyB, 0).status, Conflict) << "a zero service action key";

    // Here b takes over from a and changes the type from 1 to 3 in the same command; the reply
    // below must show both the new key and the new type.
    ASSERT_EQ(prOut(b, 4, 3, KeyB, KeyA).status, Good);
    Result reservation = readReservation(b);
    ASSERT_EQ(reservation.transferred, 24u);
    EXPECT_EQ(be64(reservation.data, 8), KeyB);
    EXPECT_EQ(reservation.data[21], 3);

    expectSense(send(a, cmd::testUnitReady()), 6, 0x2A, 0x05);
    EXPECT_EQ(send(a, cmd::inquiry(), SSC_DATA_IN, 36).status, Good) << "delivered once";
    // The notice has been delivered, so a now meets the reservation itself. Type 3 blocks this
    // read, which the earlier type 1 would have allowed.
    EXPECT_EQ(read(a).status, Conflict);
    EXPECT_EQ(prReserve(a, KeyA, 1).status, Conflict) << "the preempted nexus is no longer registered";
    EXPECT_EQ(send(b, cmd::testUnitReady()).status, Good) << "the requester gets no notification";
    Result keys = readKeys(c);
    EXPECT_EQ(be32(keys.data, 4), 8u);
    EXPECT_EQ(be64(keys.data, 8), KeyB);
}

TEST_F(ReservationTest, PreemptOfAKeyThatHoldsNoReservationRemovesItsRegistrations)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    // b and c share KeyB on purpose: a single PREEMPT names a key, not a nexus, and must remove
    // and notify both.
    ASSERT_EQ(registerKey(c, KeyB).status, Good);
    ASSERT_EQ(prOut(a, 4, 0, KeyA, KeyB).status, Good);
    expectSense(send(b, cmd::testUnitReady()), 6, 0x2A, 0x05);
    expectSense(send(c, cmd::testUnitReady()), 6, 0x2A, 0x05);
    // The same command now matches no registration, and that is a conflict instead of a silent
    // success.
    EXPECT_EQ(prOut(a, 4, 0, KeyA, KeyB).status, Conflict) << "nothing left to preempt";
}

TEST_F(ReservationTest, ClearRemovesEverythingAndNotifiesEveryOtherRegistrantOnce)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    ASSERT_EQ(registerKey(c, KeyC).status, Good);
    ASSERT_EQ(prReserve(a, KeyA, 3).status, Good);
    // CLEAR must raise the generation, not reset it, so that an initiator comparing two READ KEYS
    // replies notices the change.
    uint32_t before = target->reservation(0)->generation();

    ASSERT_EQ(prOut(a, 3, 0, KeyA, 0).status, Good);
    EXPECT_GT(target->reservation(0)->generation(), before);
    EXPECT_FALSE(target->reservation(0)->isReserved());
    for (FakeScsiTask* other : {&b, &c}) {
        expectSense(send(*other, cmd::testUnitReady()), 6, 0x2A, 0x03);
        EXPECT_EQ(send(*other, cmd::testUnitReady()).status, Good);
    }
    // The nexus that sent CLEAR knows about it and gets no notice.
    EXPECT_EQ(send(a, cmd::testUnitReady()).status, Good);
    EXPECT_EQ(be32(readKeys(a).data, 4), 0u);
    EXPECT_EQ(write(b).status, Good);
}

TEST_F(ReservationTest, ReleaseOfARegistrantsOnlyReservationNotifiesTheOthers)
{
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    // b never registers in this test. This earlier command is its only contact with the target,
    // and the release notice is still expected to reach it.
    ASSERT_EQ(send(b, cmd::testUnitReady()).status, Good);
    ASSERT_EQ(prReserve(a, KeyA, 5).status, Good);
    ASSERT_EQ(prOut(a, 2, 5, KeyA, 0).status, Good);
    expectSense(send(b, cmd::testUnitReady()), 6, 0x2A, 0x04);
    EXPECT_EQ(send(a, cmd::testUnitReady()).status, Good);
}

TEST_F(ReservationTest, StandardAndPersistentReservationsExcludeEachOther)
{
    ASSERT_EQ(send(a, cmd::reserve6()).status, Good);
    // Under a standard reservation even the read-only PERSISTENT RESERVE IN conflicts for another
    // nexus.
    EXPECT_EQ(readKeys(b).status, Conflict);
    EXPECT_EQ(registerKey(a, KeyA).status, Conflict) << "also for the holder";
    ASSERT_EQ(send(a, cmd::release6()).status, Good);

    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    // A registration alone is enough to block RESERVE, for the registered nexus and for others,
    // although nothing is reserved yet.
    EXPECT_EQ(send(a, cmd::reserve6()).status, Conflict) << "registrations exclude RESERVE";
    EXPECT_EQ(send(b, cmd::reserve6()).status, Conflict);
    ASSERT_EQ(prReserve(a, KeyA, 1).status, Good);
    EXPECT_EQ(send(b, cmd::release6()).status, Conflict);
}

TEST_F(ReservationTest, ANexusThatLogsInAgainKeepsItsRegistrationButNotItsStandardReservation)
{
    ASSERT_TRUE(target->openSession(nullptr));
    ASSERT_EQ(send(a, cmd::reserve6()).status, Good);
    closeSession(a);
    // Same initiator name and ISID as a, but a different number. The expectations below follow the
    // name: whatever persists belongs to it and not to the task object.
    FakeScsiTask again{"iqn.a,00023D000001", 9};
    EXPECT_EQ(send(b, cmd::reserve6()).status, Good) << "the standard reservation ended with the session";
    EXPECT_EQ(read(again).status, Conflict);
    ASSERT_EQ(send(b, cmd::release6()).status, Good);

    ASSERT_TRUE(target->openSession(nullptr));
    ASSERT_EQ(registerKey(again, KeyA).status, Good);
    ASSERT_EQ(prReserve(again, KeyA, 3).status, Good);
    closeSession(again);
    EXPECT_EQ(read(b).status, Conflict) << "a persistent reservation outlives the session";

    FakeScsiTask third{"iqn.a,00023D000001", 12};
    EXPECT_EQ(read(third).status, Good) << "the same I_T nexus still holds it";
    EXPECT_EQ(be64(readReservation(third).data, 8), KeyA);

    ASSERT_TRUE(target->openSession(nullptr));
    closeSession(third);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    // The preemption happens while the nexus of a has no open session, so its notice has to wait
    // for the next login, checked through "fourth".
    ASSERT_EQ(prOut(b, 4, 3, KeyB, KeyA).status, Good);
    FakeScsiTask fourth{"iqn.a,00023D000001", 15};
    expectSense(send(fourth, cmd::testUnitReady()), 6, 0x2A, 0x05);
    EXPECT_EQ(send(fourth, cmd::inquiry(), SSC_DATA_IN, 36).status, Good);

    FakeScsiTask otherIsid{"iqn.a,00023D000009", 16};
    EXPECT_EQ(read(otherIsid).status, Conflict) << "another ISID is another nexus";
}

TEST_F(ReservationTest, SessionEntriesAreBoundedAndRegisteredNexusesKept)
{
    // Registered before the visitors arrive, so this entry must survive all the later pressure for
    // room in the table.
    ASSERT_EQ(registerKey(a, KeyA).status, Good);
    // Fifty more distinct names than the table may hold, so entries have to be dropped to stay
    // within the limit.
    for (int i = 0; i < LunReservation::MaxSessionEntries + 50; ++i) {
        FakeScsiTask visitor{("iqn.v," + std::to_string(i)).c_str(), uint32_t(100 + i)};
        ASSERT_EQ(send(visitor, cmd::testUnitReady()).status, Good);
    }
    EXPECT_LE(target->reservation(0)->sessionEntryCount(), LunReservation::MaxSessionEntries);
    EXPECT_EQ(prReserve(a, KeyA, 1).status, Good) << "the registered nexus survived";
    FakeScsiTask dropped{"iqn.v,0", 99};
    EXPECT_EQ(send(dropped, cmd::read10(0, 1), SSC_DATA_IN, 512).status, Good) << "its entry made room; it comes back";
    EXPECT_LE(target->reservation(0)->sessionEntryCount(), LunReservation::MaxSessionEntries);
}

TEST_F(ReservationTest, SessionsThatEndHoldingNothingLeaveNoEntry)
{
    ASSERT_TRUE(target->openSession(nullptr));
    ASSERT_TRUE(target->openSession(nullptr));
    ASSERT_EQ(send(a, cmd::testUnitReady()).status, Good);
    ASSERT_EQ(registerKey(b, KeyB).status, Good);
    closeSession(a);
    closeSession(b);
    // The one entry left is b's: its registration outlives the session, while a had nothing to
    // keep.
    EXPECT_EQ(target->reservation(0)->sessionEntryCount(), 1);
}

TEST_F(ReservationTest, RegistrationsAreBounded)
{
    for (int i = 0; i < LunReservation::MaxRegistrations; ++i) {
        FakeScsiTask nexus{("iqn.r," + std::to_string(i)).c_str(), uint32_t(i)};
        // All of them use the same key, so the limit counts registered nexuses, not distinct keys.
        // The next one gets "insufficient registration resources" (55h/04h).
        ASSERT_EQ(registerKey(nexus, KeyA).status, Good);
    }
    expectSense(registerKey(b, KeyB), 5, 0x55, 0x04);
}

TEST_F(ReservationTest, DeviceWithoutTheReservationFlagSeesTheCommandsItself)
{
    // The fixture's target is detached during this test and attached again on the last line,
    // because TearDown detaches it once more.
    target->detachFromDevice();
    ItemList parameters;
    parameters.append(new ParamItem("reservation", "NO"));
    auto plain = std::unique_ptr<TestScsiDevice>(TestScsiDevice::ramDisk(&server, "PhysicalDrive2", 8, std::move(parameters)));
    iScsiTarget* other = new iScsiTarget(&server, "iqn.2026-12.example.halvex:plain");
    ASSERT_TRUE(other->attachToDevice(plain.get(), false));
    EXPECT_EQ(other->reservation(0), nullptr);
    // Calls run() directly, since send() is bound to the fixture's target. The device itself
    // answers "invalid command operation code" (20h/00h), hence one dispatched command and no
    // buffer from the target.
    Result result = a.run(*other, cmd::reserve6());
    expectSense(result, 5, 0x20, 0);
    EXPECT_FALSE(result.bufferFromTarget);
    EXPECT_EQ(plain->dispatched(), 1);
    other->detachFromDevice();
    other->release();
    ASSERT_TRUE(target->attachToDevice(device.get(), false));
}


TEST_F(ReservationTest, ConcurrentNexusesKeepTheTableConsistent)
{
    constexpr int Threads = 4;
    constexpr int Rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([this, t] {
            // Each worker has its own task and nexus, so the threads share only the target and
            // what lies behind it.
            FakeScsiTask own{("iqn.t," + std::to_string(t)).c_str(), uint32_t(50 + t)};
            for (int round = 0; round < Rounds; ++round) {
                // Unique for each thread and round and never zero, since zero would unregister.
                // Thread 0 in round 0 gives 0x0000000100000001.
                uint64_t key = uint64_t(t + 1) << 32 | uint64_t(round + 1);
                // Action 6 replaces the key without naming the old one. The workers check no
                // results; the key list and generation at the end are the judge.
                own.run(*target, cmd::prOut(6), SSC_DATA_OUT, 24, cmd::prOutParams(0, key));
                own.run(*target, cmd::prIn(0, 256), SSC_DATA_IN, 256);
                own.run(*target, cmd::read10(uint32_t(t), 1), SSC_DATA_IN, 512);
                own.run(*target, cmd::write10(uint32_t(t), 1), SSC_DATA_OUT, 512, cmd::Bytes(512, uint8_t(t)));
            }
        });
    }
    // Meanwhile the main thread keeps adding and removing one registration, so the table grows and
    // shrinks while the workers replace their keys. It ends unregistered and adds no key to the
    // final list.
    for (int round = 0; round < Rounds; ++round) {
        registerKey(a, KeyA);
        readReservation(a);
        prOut(a, 0, 0, KeyA, 0);
    }
    // The totals below hold only once all workers are done, and a std::thread that is destroyed
    // while still joinable ends the program.
    for (std::thread& worker : workers)
        worker.join();
    Result keys = readKeys(b, 1024);
    ASSERT_EQ(keys.status, Good);
    EXPECT_EQ(be32(keys.data, 4), 8u * Threads) << "each nexus holds exactly its last key";
    // A first registration counts one and each replacement two, so a worker adds 1 + 199 * 2 =
    // 399. The main thread adds 200 registrations and 200 removals. Together that is 4 * 399 + 400
    // = 1996, and a lost update would make it smaller.
    EXPECT_EQ(be32(keys.data, 0), uint32_t(Threads * (2 * Rounds - 1) + 2 * Rounds)) << "every change counted once";
}

}
