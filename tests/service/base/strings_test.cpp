#include <gtest/gtest.h>

#include "common.h"

TEST(ParseInt, ReadsByLeadingCharacters)
{
    struct Case { const char* text; int value; };
    const Case cases[] = {
        {"17", 17}, {"017", 15}, {"0x1F", 31}, {"0X1f", 31}, {"0", 0}, {"08", 0}, {"-5", -5},
        {"+5", 5}, {" 5", 0}, {"abc", 0}, {"", 0}, {nullptr, 0}, {"12abc", 12}, {"0x", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInt(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(ParseInt, ReadsSixtyFourBitsAndStopsAtTheirLimits)
{
    struct Case { const char* text; int64_t wide; int narrow; };
    const Case cases[] = {
        {"4294967295", 4294967295, -1},
        {"0xFFFFFFFF", 4294967295, -1},
        {"0x100000200", 0x100000200, 512},
        {"-2147483649", -2147483649, 2147483647},
        {"99999999999999999999", INT64_MAX, -1},
        {"-99999999999999999999", INT64_MIN, 0},
        {"0x1FFFFFFFFFFFFFFFF", INT64_MAX, -1},
        {"07777777777777777777777", INT64_MAX, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInt64(c.text), c.wide) << c.text;
        EXPECT_EQ(parseInt(c.text), c.narrow) << c.text;
    }
}

TEST(String, ComparesAndFindsListItems)
{
    String abc("Abc");
    EXPECT_FALSE(abc.equals("abc"));
    EXPECT_TRUE(abc.differs("abc"));
    EXPECT_TRUE(abc.equalsNoCase("abc"));

    struct Case { const char* list; const char* token; int pos; };
    const Case cases[] = {
        {"cdrom,disk", "disk", 6}, {"cdrom,disk", "CDROM", 0}, {"cdrom, disk", "disk", -1},
        {"disk", "dis", -1}, {"disk", "", -1}, {"disks,disk", "disk", 6}, {"", "disk", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String(c.list).findListItem(String(c.token), ','), c.pos) << c.list << " / " << c.token;
}

TEST(String, AssignsFromItselfAndFromItsOwnData)
{
    String s("hello world");
    s = s;
    EXPECT_STREQ(s.data(), "hello world");
    s.assign(s.data() + 6);
    EXPECT_STREQ(s.data(), "world");
    s.init(s.data(), s.data());
    EXPECT_STREQ(s.data(), "worldworld");
    s.append(s);
    EXPECT_STREQ(s.data(), "worldworldworldworld");
    EXPECT_EQ(s.length(), 20);

    String empty(nullptr);
    EXPECT_STREQ(empty.data(), "");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_STREQ((String("a") + "b" + String("c")).data(), "abc");
}

namespace {

struct Counted : ListItem {
    explicit Counted(int& alive) : alive(alive) { ++alive; }
    ~Counted() override { --alive; }
    int& alive;
};

}

TEST(ItemList, OwnsAndMovesItems)
{
    int alive = 0;
    ItemList list;
    list.clear();
    list.append(new Counted(alive));
    list.append(new Counted(alive));
    list.pushFront(new Counted(alive));
    EXPECT_EQ(list.count(), 3);

    ItemList other;
    other.moveFrom(list);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(other.count(), 3);

    delete other.popFront();
    EXPECT_EQ(alive, 2);
    other.clear();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(other.popFront(), nullptr);

    ItemList empty;
    ItemList target;
    target.moveFrom(empty);
    EXPECT_TRUE(target.isEmpty());
}

TEST(ByteBuffer, ReservesRoundedAlignedAndKeepsTheBlock)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.reserve(10, 0, 0));
    EXPECT_EQ(buffer.len, 12u);
    uint8_t* block = buffer.buf;
    buffer.reserve(8, 0, 0);
    EXPECT_EQ(buffer.buf, block);
    buffer.reserve(100, 48, 4095);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0u);
    EXPECT_GE(buffer.offset, 48u);
    EXPECT_LE(buffer.offset + buffer.len, buffer.capacity);
    buffer.free();
    EXPECT_EQ(buffer.buf, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
}

TEST(SystemErrorText, NamesTheCode)
{
    EXPECT_STREQ(systemErrorText(2).data(), "No such file or directory (code: 2)");
    EXPECT_STREQ(systemErrorText(987654).data(), "An unknown system error occurred (code: 987654).");
}
