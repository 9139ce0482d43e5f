// The accounts page with three accounts and stand-in account operations,
// and the group dialog beside it, for a client on the accessibility bus:
// each operation the page runs is printed on stdout ("opened NAME",
// "deleted NAME"); the real message boxes are shown. Run by
// row_actions_over_bus.sh; not a test on its own.
#include "accounts/account_actions.h"
#include "common/app_info.h"
#include "gui/accounts/accounts_page.h"
#include "gui/accounts/group_management_dialog.h"
#include "gui/widgets/prompt.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "window_test_support.h"

#include <QApplication>
#include <QFont>

#include <cstdio>

using namespace orvane;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QFont::insertSubstitutions("Microsoft YaHei UI", {"Noto Sans CJK SC", "Noto Sans CJK"});
    orvane::testing::TempDir dir;
    JsonStore store(config_file(dir.path()));
    store.add_group("美妆");
    store.add_group("探店");
    for (const char* name : {"小店日常", "美妆研究所", "成都探店号"})
        orvane::testing::add_test_account(store, dir.path(), name, "", ACCOUNT_STATUS_OK);
    AccountActions actions;
    actions.open_visual = [](const Account& account) {
        std::printf("opened %s\n", account.name.c_str());
        std::fflush(stdout);
    };
    actions.delete_account = [&store](const Account& account) {
        store.delete_account(account.profile_dir);
        std::printf("deleted %s\n", account.name.c_str());
        std::fflush(stdout);
    };
    AccountsPage page(store, actions, default_prompt(), dir.path());
    page.setWindowTitle(QStringLiteral("账号中心"));
    page.resize(1500, 700);
    page.refresh_accounts();
    page.show();
    // The group table's row buttons, reachable the same way.
    GroupManagementDialog groups(store, nullptr, default_prompt());
    groups.resize(1100, 600);
    groups.show();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
