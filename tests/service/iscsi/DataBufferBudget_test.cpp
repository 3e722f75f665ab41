#include <gtest/gtest.h>
#include <vector>

#include "DataBufferBudget.h"

namespace {

constexpr uint64_t Unit = 1 << 20;

struct Waiting : DataBufferBudget::Waiter {
    explicit Waiting(std::vector<int>& order, int name) : order(order), name(name) {}
    void granted() override { order.push_back(name); }
    std::vector<int>& order;
    int name;
};

class BudgetLine : public testing::Test {
protected:
    BudgetLine() { budget.setBounds(4 * Unit, 4 * Unit); }

    DataBufferBudget budget;
    std::vector<int> order;
};

}

// A buffer given back goes to the waiter whose session holds least, the first come among equals.
TEST_F(BudgetLine, TheSessionHoldingLeastIsServedFirst)
{
    DataBufferBudget::Account full, two, one, none;
    ASSERT_TRUE(budget.tryTake(two, 2 * Unit));
    ASSERT_TRUE(budget.tryTake(one, Unit));
    ASSERT_TRUE(budget.tryTake(full, Unit));
    Waiting fromTwo(order, 2), fromOne(order, 1), fromNone(order, 0), laterFromNone(order, 3);
    EXPECT_FALSE(budget.takeOrWait(fromTwo, two, Unit));
    EXPECT_FALSE(budget.takeOrWait(fromOne, one, Unit));
    EXPECT_FALSE(budget.takeOrWait(fromNone, none, Unit));
    DataBufferBudget::Account alsoNone;
    EXPECT_FALSE(budget.takeOrWait(laterFromNone, alsoNone, Unit));
    EXPECT_EQ(budget.waiters(), 4);
    budget.release(full, Unit);
    EXPECT_EQ(order, (std::vector<int>{0}));
    budget.release(two, 2 * Unit);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3})) << "what a session holds now counts";
    EXPECT_EQ(budget.waiters(), 1);
    EXPECT_LE(budget.held(), budget.serviceBound());
}

// A waiter that its own session's bound holds back waits for that session alone.
TEST_F(BudgetLine, AWaiterHeldBackByItsSessionsBoundKeepsNoOneWaiting)
{
    budget.setBounds(2 * Unit, 8 * Unit);
    DataBufferBudget::Account greedy, other;
    ASSERT_TRUE(budget.tryTake(greedy, 2 * Unit));
    Waiting fromGreedy(order, 1);
    EXPECT_FALSE(budget.takeOrWait(fromGreedy, greedy, Unit));
    EXPECT_TRUE(budget.tryTake(other, Unit)) << "the service has room";
    budget.release(other, Unit);
    EXPECT_TRUE(order.empty());
    budget.release(greedy, Unit);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

// A newcomer never passes the line unless its session holds less than the one served next.
TEST_F(BudgetLine, ANewcomerGoesBeforeTheLineOnlyWhenItHoldsLess)
{
    DataBufferBudget::Account holder, waiting, newcomer;
    ASSERT_TRUE(budget.tryTake(holder, 3 * Unit));
    ASSERT_TRUE(budget.tryTake(waiting, Unit / 2));
    Waiting big(order, 1);
    EXPECT_FALSE(budget.takeOrWait(big, waiting, Unit)) << "no room for it";
    EXPECT_TRUE(budget.tryTake(newcomer, Unit / 4)) << "holds nothing: first in line";
    EXPECT_FALSE(budget.tryTake(waiting, Unit / 8)) << "behind its own session's waiter";
    budget.release(holder, 3 * Unit);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

// Leaving the line gives back a grant that came meanwhile; leaving first lets the next through.
TEST_F(BudgetLine, LeavingTheLine)
{
    DataBufferBudget::Account holder, a, b;
    ASSERT_TRUE(budget.tryTake(holder, 4 * Unit));
    Waiting first(order, 1), second(order, 2);
    EXPECT_FALSE(budget.takeOrWait(first, a, 4 * Unit));
    EXPECT_FALSE(budget.takeOrWait(second, b, Unit));
    budget.release(holder, Unit);
    EXPECT_TRUE(order.empty()) << "the first in line needs the whole bound";
    EXPECT_FALSE(budget.leave(first));
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_TRUE(budget.leave(second)) << "granted meanwhile: its bytes are held";
    EXPECT_EQ(budget.held(), 4 * Unit);
    EXPECT_EQ(budget.waiters(), 0);
}
