// Who keeps a worker's report of its account: the real bookkeeping writes it
// into the account store, a rehearsal's leaves the real accounts alone.
#include "common/app_error.h"
#include "publishing/run_bookkeeping.h"
#include "store/json_store.h"
#include "store/records.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using orvane::testing::TempDir;

TEST(RunBookkeeping, AccountUpdatesAreKeptOnlyWhereTheyBelong) {
    struct Case {
        const char* name;
        AccountUpdates accounts;
        const char* status_after;
    } cases[] = {
        {"real", AccountUpdates::kept, "登录正常"},
        {"rehearsal", AccountUpdates::ignored, "等待登录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JsonStore store(dir / "config.json");
        Account account;
        account.name = "甲";
        account.profile_dir = (dir / "profiles" / "甲").string();
        account.status = "等待登录";
        store.upsert_account(account);
        RunBookkeeping books(store, c.accounts);
        Account reported = account;
        reported.status = "登录正常";
        books.update_account(reported.to_json(), "甲");
        ASSERT_EQ(store.accounts().size(), 1u);
        EXPECT_EQ(store.accounts()[0].status, c.status_after);
        // A report that is no account is refused where reports are kept.
        if (c.accounts == AccountUpdates::kept)
            EXPECT_THROW(books.update_account(Json::array(), "甲"), AppError);
        else
            EXPECT_NO_THROW(books.update_account(Json::array(), "甲"));
    }
}

}  // namespace
}  // namespace orvane
