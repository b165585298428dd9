// The allowance of new accounts per source address: a burst, then a steady
// rate, each address on its own; refusals logged through a budget; a table
// that forgets whole allowances and never grows past its cap.

#include "server/adapters/account_creation_limits.h"

#include <gtest/gtest.h>

namespace tamrik {
namespace {

constexpr f64 SECONDS_PER_ACCOUNT = 60.0 / NEW_ACCOUNTS_PER_ADDRESS_PER_MINUTE;

class NewAccountLimits : public ::testing::Test {
protected:
    void SetUp() override { reset_new_account_limits(); }
    void TearDown() override { reset_new_account_limits(); }
};

TEST_F(NewAccountLimits, ABurstThenTheRateForEachAddress) {
    constexpr u32 flooder = 0x0200007F;
    constexpr u32 neighbour = 0x0100007F;
    for (int i = 0; i < static_cast<int>(NEW_ACCOUNT_BURST_PER_ADDRESS); ++i) {
        EXPECT_TRUE(new_account_limit_take(flooder, 0.0).allowed) << i;
    }
    const NewAccountVerdict first_refusal = new_account_limit_take(flooder, 0.0);
    EXPECT_FALSE(first_refusal.allowed);
    EXPECT_FALSE(first_refusal.table_full);
    EXPECT_TRUE(first_refusal.log_refusal);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(new_account_limit_take(flooder, 1.0).log_refusal);
    EXPECT_TRUE(new_account_limit_take(neighbour, 1.0).allowed);

    // An account comes back per interval: one and a half intervals on, one.
    const f64 refill = 1.5 * SECONDS_PER_ACCOUNT;
    EXPECT_TRUE(new_account_limit_take(flooder, refill).allowed);
    EXPECT_FALSE(new_account_limit_take(flooder, refill).allowed);

    // A minute on, the next refusal is logged with those held back: the
    // five, and the one after the refill.
    const f64 later = 60.0 / NEW_ACCOUNT_REFUSAL_LINES_PER_MINUTE + 1.0;
    NewAccountVerdict next;
    do {
        next = new_account_limit_take(flooder, later);
    } while (next.allowed);
    EXPECT_TRUE(next.log_refusal);
    EXPECT_EQ(next.refused_unlogged, 6);
}

TEST_F(NewAccountLimits, TheTableForgetsWholeAllowancesAndStaysBounded) {
    for (u32 host = 1; host <= 100; ++host) ASSERT_TRUE(new_account_limit_take(host, 0.0).allowed);
    EXPECT_EQ(new_account_limit_addresses(), 100);
    // A sweep a minute on forgets the addresses whose allowance is whole.
    ASSERT_TRUE(new_account_limit_take(1000, NEW_ACCOUNT_ADDRESS_SWEEP_SECONDS).allowed);
    EXPECT_EQ(new_account_limit_addresses(), 1);

    reset_new_account_limits();
    for (u32 host = 1; host <= static_cast<u32>(NEW_ACCOUNT_ADDRESSES_MAX); ++host) {
        ASSERT_TRUE(new_account_limit_take(host, 0.0).allowed);
    }
    // Full of addresses that still count: a new one is refused (logged once
    // per budget), and the table does not grow.
    const u32 newcomer = static_cast<u32>(NEW_ACCOUNT_ADDRESSES_MAX) + 1;
    const NewAccountVerdict full = new_account_limit_take(newcomer, NEW_ACCOUNT_FULL_TABLE_SWEEP_SECONDS);
    EXPECT_FALSE(full.allowed);
    EXPECT_TRUE(full.table_full);
    EXPECT_TRUE(full.log_refusal);
    EXPECT_FALSE(new_account_limit_take(newcomer, NEW_ACCOUNT_FULL_TABLE_SWEEP_SECONDS).log_refusal);
    EXPECT_EQ(new_account_limit_addresses(), NEW_ACCOUNT_ADDRESSES_MAX);
    // Once their allowances are whole, a new address makes room by itself.
    EXPECT_TRUE(new_account_limit_take(newcomer, SECONDS_PER_ACCOUNT + NEW_ACCOUNT_FULL_TABLE_SWEEP_SECONDS).allowed);
    EXPECT_EQ(new_account_limit_addresses(), 1);
}

}  // namespace
}  // namespace tamrik
