"""Drives the accounts page's row actions over the accessibility bus, as a
screen reader or an automation client does: finds them by name, presses them
and reads what the page did from the host's output.

Usage: row_actions_probe.py HOST_OUTPUT_FILE
Exit 0 when every step held; the reason on stderr otherwise."""
import sys
import time

import pyatspi

output_file = sys.argv[1]


def fail(why):
    sys.stderr.write("FAILED: " + why + "\n")
    sys.exit(1)


def wait_for(predicate, what, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def host_printed(line):
    with open(output_file, encoding="utf-8") as f:
        return line in f.read().splitlines()


def find(root, name, role=None, depth=0):
    if root is None or depth > 40:
        return None
    try:
        if root.name == name and (role is None or root.getRole() == role):
            return root
        for i in range(root.childCount):
            found = find(root.getChildAtIndex(i), name, role, depth + 1)
            if found is not None:
                return found
    except Exception:
        return None
    return None


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and find(app, "账号列表", pyatspi.ROLE_TABLE) is not None:
            return app
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press" or action.getName(i) == "press":
            action.doAction(i)
            return
    action.doAction(0)


app = wait_for(application, "the accounts page on the bus")
table = find(app, "账号列表", pyatspi.ROLE_TABLE)
print("table:", table.name, "rows", table.queryTable().nRows)

opener = wait_for(lambda: find(table, "进入创作者中心：美妆研究所", pyatspi.ROLE_PUSH_BUTTON),
                  "the row action 进入创作者中心：美妆研究所")
print("found:", opener.name, "under", opener.parent.name)
press(opener)
wait_for(lambda: host_printed("opened 美妆研究所"), "the page to open 美妆研究所")
print("pressed:", opener.name, "-> the page opened 美妆研究所")
# The page says what it did in a box of its own; the probe closes it.
ok = wait_for(lambda: find(app, "确定", pyatspi.ROLE_PUSH_BUTTON), "the 已打开创作者中心 box")
press(ok)
wait_for(lambda: find(app, "确定", pyatspi.ROLE_PUSH_BUTTON) is None, "the box to close")

remover = find(table, "删除：小店日常", pyatspi.ROLE_PUSH_BUTTON)
if remover is None:
    fail("no row action 删除：小店日常")
press(remover)
# The confirmation is a real message box with Chinese buttons; No is its
# default, so the probe presses 是 by name.
yes = wait_for(lambda: find(app, "是", pyatspi.ROLE_PUSH_BUTTON), "the delete confirmation's 是")
print("confirmation:", yes.name)
press(yes)
wait_for(lambda: host_printed("deleted 小店日常"), "the page to delete 小店日常")
done = wait_for(lambda: find(app, "确定", pyatspi.ROLE_PUSH_BUTTON), "the 删除完成 box")
press(done)
table = find(app, "账号列表", pyatspi.ROLE_TABLE)
wait_for(lambda: table.queryTable().nRows == 2, "the table to show two rows")
if find(table, "删除：小店日常", pyatspi.ROLE_PUSH_BUTTON) is not None:
    fail("the deleted account's actions are still in the table")
if find(table, "删除：成都探店号", pyatspi.ROLE_PUSH_BUTTON) is None:
    fail("the remaining account lost its actions")
print("deleted: 小店日常; rows now", table.queryTable().nRows)

# The group dialog's rows: named with the group, pressed as its buttons.
groups = wait_for(lambda: find(app, "分组列表", pyatspi.ROLE_TABLE), "the group table on the bus")
rows_before = groups.queryTable().nRows
remove_group = wait_for(lambda: find(groups, "删除：探店", pyatspi.ROLE_PUSH_BUTTON), "the row action 删除：探店")
print("found:", remove_group.name, "under", remove_group.parent.name)
press(remove_group)
yes = wait_for(lambda: find(app, "是", pyatspi.ROLE_PUSH_BUTTON), "the group delete confirmation's 是")
press(yes)
wait_for(lambda: groups.queryTable().nRows == rows_before - 1, "the group table to lose 探店")
if find(groups, "删除：探店", pyatspi.ROLE_PUSH_BUTTON) is not None:
    fail("the deleted group's actions are still in the table")
if find(groups, "修改：美妆", pyatspi.ROLE_PUSH_BUTTON) is None:
    fail("the remaining group lost its actions")
print("deleted group: 探店; rows now", groups.queryTable().nRows)
print("PASSED")
