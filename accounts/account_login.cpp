#include "accounts/account_service.h"

#include "browser/chrome_command.h"
#include "browser/page_health.h"
#include "browser/page_locators.h"
#include "browser/profile_processes.h"
#include "common/app_error.h"
#include "common/text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "store/browser_profile.h"

#include <fmt/format.h>

#include <optional>

#include <chrono>
#include <thread>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Connection settings of every attach made here.
constexpr Millis BASE_TIMEOUT{10000};
constexpr Millis LOAD_TIMEOUT{15000};
constexpr Millis SCRIPT_TIMEOUT{10000};

// Stored in place of an id or follower count that could not be read.
constexpr const char* NOT_PLACEHOLDER = "未读取到";
constexpr const char* BROWSER_NOT_STARTED = "账号浏览器没有成功启动，请检查 Chrome 或代理连接后重试。";

// An empty marker list matches nothing, so a check whose list is empty is simply switched off.
bool contains_any(const std::string& text, const std::vector<std::string>& markers) {
    for (const std::string& m : markers)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Candidate texts near every element whose own text names the platform id:
// the element and up to three ancestors, each level's element children.
constexpr const char* TAB_TEXT_SCRIPT = R"JS((() => {
  const body = document.body ? (document.body.innerText || '') : '';
  const candidates = [];
  const seen = new Set();
  if (document.body) {
    for (const el of document.body.querySelectorAll('*')) {
      const own = Array.from(el.childNodes)
        .filter(n => n.nodeType === Node.TEXT_NODE)
        .map(n => (n.nodeValue || '').trim())
        .filter(t => t.length > 0)
        .join(' ');
      if (!own.includes('TikTok账号')) continue;
      let node = el;
      for (let level = 0; level < 4 && node; level++) {
        for (const child of node.children) {
          const text = ((typeof child.innerText === 'string' && child.innerText) || child.textContent || '').trim();
          if (text && text.length <= 80 && !seen.has(text)) { seen.add(text); candidates.push(text); }
        }
        node = node.parentElement;
      }
    }
  }
  return {body, candidates, href: location.href};
})())JS";

// The popover's elements are looked up by the identity locators of the page
// locators table, each list tried in order; __LOCATORS__ stands for them.
constexpr const char* POPOVER_PICKERS = R"JS(
  const L = __LOCATORS__;
  const pick = (root, list) => {
    for (const s of list) { try { const e = root.querySelector(s); if (e) return e; } catch (_) {} }
    return null;
  };
  const pickAll = (root, list) => {
    for (const s of list) { try { const all = root.querySelectorAll(s); if (all.length) return all; } catch (_) {} }
    return [];
  };)JS";

// The popover element can sit in the document while hidden, so its presence proves nothing; it
// counts as visible only with a real size and a display other than none.
constexpr const char* POPOVER_STATE_SCRIPT = R"JS((() => {__PICKERS__
  const popper = pick(document, L.popover);
  let visible = false;
  if (popper) {
    const box = popper.getBoundingClientRect();
    visible = box.width > 0 && box.height > 0 && getComputedStyle(popper).display !== 'none';
  }
  return {avatar: !!pick(document, L.avatar), visible};
})())JS";

// A hidden popover answers ready: false, so the caller keeps polling. Once it is shown, a missing
// element gives an empty string instead of an error. The follower count is the item's text with
// its label and all whitespace removed: with the label "粉丝", "12 粉丝" becomes "12".
constexpr const char* POPOVER_READ_SCRIPT = R"JS((() => {__PICKERS__
  const popper = pick(document, L.popover);
  if (!popper) return {ready: false};
  const box = popper.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0 && getComputedStyle(popper).display !== 'none')) return {ready: false};
  const text = list => { const e = pick(popper, list); return e ? (e.innerText || '').trim() : ''; };
  let followers = '';
  for (const item of pickAll(popper, L.count_items)) {
    const t = item.innerText || '';
    const label = L.followers_labels.find(l => t.includes(l));
    if (label !== undefined) { followers = t.split(label).join('').replace(/\s+/g, ''); break; }
  }
  return {ready: true, nickname: text(L.nickname), id_text: text(L.platform_id), followers};
})())JS";

constexpr const char* STUDIO_READ_SCRIPT = R"JS((() => {__PICKERS__
  const body = document.body ? (document.body.innerText || '') : '';
  return {href: location.href, body: body.slice(0, 20000), avatar: !!pick(document, L.avatar)};
})())JS";

// Yields the element itself and not data about it, because click_avatar needs a handle to click
// on.
constexpr const char* AVATAR_SCRIPT = R"JS((() => {__PICKERS__
  return pick(document, L.avatar);
})())JS";

// Fills the templates from the inside out: the locator lists go into the pickers as JSON, which is
// also a valid JavaScript literal, and the pickers then go into the script. The keys set here must
// match the L.* names the scripts use.
std::string popover_script(const char* script) {
    const auto table = page_locators();
    Json lists = Json::object();
    for (const char* name : {"avatar", "popover", "nickname", "platform_id", "count_items", "followers_labels"})
        lists[name] = table->list(std::string("identity.") + name);
    std::string pickers = replace_all(POPOVER_PICKERS, "__LOCATORS__", lists.dump());
    return replace_all(script, "__PICKERS__", pickers);
}

void click_avatar(CdpPage& page) {
    // The raw call is used because the reply must carry a remote object id, which a result
    // returned as plain JSON would not have.
    Json reply = page.call("Runtime.evaluate", {{"expression", popover_script(AVATAR_SCRIPT)}}, SCRIPT_TIMEOUT);
    // When no avatar matches, the script returns null, which has no objectId, so the default empty
    // string marks the miss.
    std::string object_id = reply["result"].value("objectId", "");
    if (object_id.empty()) throw AppError("没有找到账号头像");
    CdpElement(page.shared_from_this(), object_id).click(BASE_TIMEOUT);
}

// Flags of one confirmation run, set by inspections of the tab.
struct InspectFlags {
    bool login_page = false;
    bool network_error = false;
    // Chrome could not load the studio at all (its error page, or a refused
    // navigation): the operator's words for why.
    std::string load_failure;
    int unnamed_error_pages = 0;
};

AccountService::Identity inspect(CdpPage& page, InspectFlags& flags) {
    AccountService::TabText text;
    try {
        text = AccountService::_tab_text(page);
    } catch (const CdpDisconnected&) {
        // A browser that went away will not show the studio later: waiting
        // out the rest of the time would only delay the operator's answer.
        throw;
    } catch (...) {
        // The page is between documents or its script failed: look again.
        return {};
    }
    const auto table = page_locators();
    if (std::string error = chrome_error_page(text.href, text.body); !error.empty()) {
        // The error page may be read before it shows Chrome's reason: look
        // again a few times before settling for a reason-less failure.
        if (error != "ERR_FAILED" || ++flags.unnamed_error_pages >= 3) flags.load_failure = describe_network_error(error);
        return {};
    }
    if (contains_any(text.body, table->list("identity.login_texts"))) {
        flags.login_page = true;
        return {};
    }
    bool loading = contains_any(text.body, table->list("identity.loading_texts")) &&
                   text.body.find("TikTok账号") == std::string::npos;
    if (contains_any(text.body, table->list("identity.network_error_texts")) || loading) {
        flags.network_error = true;
        return {};
    }
    return AccountService::extract_identity(text.body, text.candidates);
}

AccountService::Identity wait_for_identity(CdpPage& page, InspectFlags& flags, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        AccountService::Identity identity = inspect(page, flags);
        if (!identity.nickname.empty() || flags.login_page || !flags.load_failure.empty()) return identity;
        if (Clock::now() >= deadline) return identity;
        sleep_seconds(0.75);
    }
}

void navigate_quietly(CdpPage& page, const std::string& url, InspectFlags& flags) {
    // A refused navigation leaves Chrome's error page, which the inspection
    // then reads like any other page; its reason is kept for the operator.
    try {
        page.navigate(url, LoadMode::eager, LOAD_TIMEOUT);
    } catch (const CdpDisconnected&) {
        throw;
    } catch (const std::exception& error) {
        std::string name = chrome_error_name(error.what());
        if (!name.empty()) flags.load_failure = describe_network_error(name);
    }
}

std::string protected_cookie_backup(CdpBrowser& browser) {
    try {
        return protect_local_secret(dump_compact(browser.cookies(BASE_TIMEOUT)));
    } catch (const std::exception& error) {
        throw AppError(fmt::format("账号信息已读取，但完整 Cookie 加密保存失败：{}", operator_message(error)));
    }
}

}  // namespace

std::string creator_page_unreachable_message(const std::string& browser_reason) {
    return "无法打开创作者中心：" + describe_network_error(chrome_error_name(browser_reason));
}

AccountService::TabText AccountService::_tab_text(CdpPage& tab) {
    Json value = tab.evaluate(TAB_TEXT_SCRIPT, SCRIPT_TIMEOUT);
    TabText text;
    if (!value.is_object()) return text;
    text.body = json_text(value, "body");
    text.href = json_text(value, "href");
    auto list = value.find("candidates");
    if (list != value.end() && list->is_array())
        for (const Json& item : *list)
            if (item.is_string()) text.candidates.push_back(item.get<std::string>());
    return text;
}

std::shared_ptr<CdpBrowser> AccountService::_attach_account_browser(const Account& account) {
    if (!BrowserLauncher::_devtools_ready(account.port)) {
        open_visual(account);
        if (!BrowserLauncher::_devtools_ready(account.port)) throw AppError(BROWSER_NOT_STARTED);
    }
    // The cookie backup and the account record only ever meet the account's
    // own Chrome.
    require_own_debug_port(account.name, account.profile_dir, account.port);
    return CdpBrowser::attach(account.port, BASE_TIMEOUT);
}

Account AccountService::confirm_login(const Account& original) {
    Account account = original;
    std::shared_ptr<CdpBrowser> browser = _attach_account_browser(account);
    std::vector<CdpTarget> tabs;
    try {
        tabs = browser->tabs(BASE_TIMEOUT);
    } catch (...) {
    }
    std::string target_id;
    try {
        target_id = browser->latest_tab(BASE_TIMEOUT).id;
    } catch (...) {
        if (!tabs.empty()) target_id = tabs.back().id;
    }
    if (target_id.empty()) throw AppError("未找到登录浏览器页面，请重新打开账号登录窗口。");
    std::shared_ptr<CdpPage> page = browser->page(target_id, BASE_TIMEOUT);

    InspectFlags flags;
    navigate_quietly(*page, browser_settings_.creator_home_url(), flags);
    Identity identity = wait_for_identity(*page, flags, 30.0);

    if (identity.nickname.empty() && flags.login_page && !account.cookie_secret.empty()) {
        try {
            Json cookies = Json::parse(unprotect_local_secret(account.cookie_secret));
            if (!cookies.is_array()) throw AppError("Cookie 备份格式无效");
            browser->set_cookies(cookies, BASE_TIMEOUT);
            flags = InspectFlags{};
            page->navigate(browser_settings_.creator_home_url(), LoadMode::eager, LOAD_TIMEOUT);
            identity = wait_for_identity(*page, flags, 18.0);
        } catch (const std::exception& error) {
            throw AppError(fmt::format("完整 Cookie 已保存，但恢复登录失败：{}", operator_message(error)));
        }
    }
    if (identity.nickname.empty()) {
        if (flags.login_page) throw AppError("当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
        if (!flags.load_failure.empty())
            throw AppError(fmt::format("无法打开创作者中心：{}。请检查网络或账号代理后重试，账号状态没有改变。",
                                       flags.load_failure));
        if (flags.network_error)
            throw AppError(
                "创作者中心临时接口未加载完成，但现有登录页没有被修改。请稍后重试，或保持已登录的创作者中心首页打开后重新读取。");
        throw AppError("已经连接浏览器，但未读取到TikTok昵称。请保持创作者服务平台首页打开后重试。");
    }

    std::string old_name = account.name;
    account.name = identity.nickname;
    account.tiktok_id = identity.tiktok_id.empty() ? NOT_PLACEHOLDER : identity.tiktok_id;
    account.followers = identity.followers.empty() ? NOT_PLACEHOLDER : identity.followers;
    account.cookie_secret = protected_cookie_backup(*browser);
    account.status = ACCOUNT_STATUS_OK;
    store_.upsert_account(account, old_name);

    try {
        browser->quit(BASE_TIMEOUT);
    } catch (...) {
    }
    _forget_process(old_name, true);
    return account;
}

Account AccountService::reread_account_from_current_page(const Account& original) {
    Account account = original;
    std::shared_ptr<CdpBrowser> browser = _attach_account_browser(account);
    std::string home = browser_settings_.creator_home_url();
    std::string target_id;
    for (const CdpTarget& tab : browser->tabs(BASE_TIMEOUT))
        if (starts_with(tab.url, home)) target_id = tab.id;
    if (target_id.empty())
        throw AppError(
            "没有找到已打开的TikTok Studio页面。请保持当前登录页面打开后重新读取，软件不会再自动跳转或刷新页面。");
    std::shared_ptr<CdpPage> page = browser->page(target_id, BASE_TIMEOUT);

    std::string body;
    try {
        body = page->body_text(SCRIPT_TIMEOUT);
    } catch (const std::exception& error) {
        throw AppError(fmt::format("当前创作者页面尚未加载完成：{}", operator_message(error)));
    }
    const auto table = page_locators();
    if (contains_any(body, table->list("identity.login_texts")))
        throw AppError("当前创作者页面尚未登录，请先完成登录后再重新读取。");

    Json state = page->evaluate(popover_script(POPOVER_STATE_SCRIPT), SCRIPT_TIMEOUT);
    if (!state.is_object() || !json_bool(state, "avatar", false))
        throw AppError("当前页面没有找到右上角账号头像。请等待页面完整显示后重试，软件不会刷新当前页面。");
    bool opened_here = false;
    if (!json_bool(state, "visible", false)) {
        click_avatar(*page);
        opened_here = true;
    }

    std::string nickname, id_text, followers;
    auto deadline = Clock::now() + std::chrono::milliseconds(table->milliseconds("identity.popover_wait_ms"));
    while (true) {
        try {
            Json reading = page->evaluate(popover_script(POPOVER_READ_SCRIPT), SCRIPT_TIMEOUT);
            if (reading.is_object() && json_bool(reading, "ready", false)) {
                nickname = trim(json_text(reading, "nickname"));
                id_text = trim(json_text(reading, "id_text"));
                followers = json_text(reading, "followers");
                if (!nickname.empty()) break;
            }
        } catch (const CdpDisconnected&) {
            // The browser is gone: say so rather than "no nickname read".
            throw;
        } catch (...) {
        }
        if (Clock::now() >= deadline) break;
        sleep_seconds(table->seconds("identity.popover_poll_ms"));
    }
    if (opened_here) {
        try {
            Json after = page->evaluate(popover_script(POPOVER_STATE_SCRIPT), SCRIPT_TIMEOUT);
            if (json_bool(after, "visible", false)) click_avatar(*page);
        } catch (...) {
        }
    }

    std::string platform_id = popover_platform_id(id_text);
    if (nickname.empty()) throw AppError("头像弹层已经打开，但没有读取到TikTok昵称，请稍后重试。");

    std::string old_name = account.name;
    account.name = nickname;
    if (!platform_id.empty())
        account.tiktok_id = platform_id;
    else if (trim(account.tiktok_id).empty())
        account.tiktok_id = NOT_PLACEHOLDER;
    if (!followers.empty())
        account.followers = followers;
    else if (trim(account.followers).empty())
        account.followers = NOT_PLACEHOLDER;
    account.cookie_secret = protected_cookie_backup(*browser);
    account.status = ACCOUNT_STATUS_OK;
    store_.upsert_account(account, old_name);
    // The browser and its tabs stay as the operator left them.
    browser->disconnect();
    return account;
}

std::pair<bool, std::string> AccountService::validate_login(const Account& account) {
    return _validate_login(account, LoginCheckPlan{browser_settings_.creator_home_url(),
                                                   browser_settings_.creator_center_host, false});
}

std::pair<bool, std::string> AccountService::validate_rehearsal_login(const Account& rehearsal,
                                                                      const std::string& signin_url,
                                                                      const std::string& studio_host) {
    // Never the platform, never the account's proxy: a rehearsal profile
    // only ever talks to the studio on this machine.
    if (!is_loopback_url(signin_url) || !stays_on_loopback(BrowserSettings{{}, signin_url, studio_host, {}}))
        return {false, "本次独立检测未完成：演练检测只能访问本机模拟创作者中心"};
    return _validate_login(rehearsal, LoginCheckPlan{signin_url, studio_host, true});
}

std::pair<bool, std::string> AccountService::_validate_login(const Account& original, const LoginCheckPlan& plan) {
    Account account = original;
    // A rehearsal's verdict belongs to no account record.
    auto store_account = [&] {
        if (!plan.rehearsal) store_.upsert_account(account);
    };
    std::string previous_status = account.status;
    bool launched = false;
    std::string last_error;
    std::shared_ptr<CdpBrowser> browser;

    auto finish = [&](bool ok, const std::string& detail) {
        if (browser) browser->disconnect();
        if (launched) BrowserLauncher::_close_profile_chrome(account.profile_dir);
        return std::make_pair(ok, detail);
    };

    bool started = true;
    if (!BrowserLauncher::_devtools_ready(account.port)) {
        try {
            std::vector<std::string> command = orvane::headless_check_command(
                chrome_path(), plan.rehearsal ? loopback_only_switches() : proxy_args(account), browser_profile(account),
                plan.start_url);
            // A port someone else holds would answer for this account.
            DebugPortHolder holder = debug_port_holder(account.profile_dir, account.port);
            if (holder.kind == DebugPortHolder::Kind::foreign)
                require_own_debug_port(account.name, account.profile_dir, account.port);
            apply_account_browser_preferences(account.profile_dir);
            launched = true;
            if (!BrowserLauncher::start_and_wait_devtools(command, account.port, 15.0)) {
                last_error = "账号检测浏览器启动超时";
                started = false;
            }
        } catch (const std::exception& error) {
            last_error = error.what();
            started = false;
        }
    }
    if (started) {
        try {
            require_own_debug_port(account.name, account.profile_dir, account.port);
        } catch (const std::exception& error) {
            last_error = error.what();
            started = false;
        }
    }

    if (started) {
        const std::string host = plan.studio_host;
        int good = 0;
        try {
            for (int observation = 0; observation < 20; ++observation) {
                if (observation > 0) sleep_seconds(0.5);
                std::vector<CdpTarget> targets;
                try {
                    targets = _devtools_targets(account.port);
                } catch (const std::exception& error) {
                    last_error = error.what();
                    continue;
                }
                const CdpTarget* login_route = nullptr;
                const CdpTarget* account_route = nullptr;
                const CdpTarget* signing_in = nullptr;
                for (const CdpTarget& t : targets) {
                    if (host.empty() || t.url.find(host) == std::string::npos) continue;
                    // A rehearsal profile's first page is the local studio's
                    // sign-in, which leads on to the studio by itself.
                    if (plan.rehearsal && starts_with(t.url, plan.start_url)) {
                        if (!signing_in) signing_in = &t;
                    } else if (to_lower_ascii(t.url).find("/login") != std::string::npos ||
                               t.title.find("登录") != std::string::npos) {
                        if (!login_route) login_route = &t;
                    } else if (!account_route) {
                        account_route = &t;
                    }
                }
                auto read = [&](const CdpTarget& target) {
                    StudioReading reading;
                    try {
                        if (!browser) browser = CdpBrowser::attach(account.port, BASE_TIMEOUT);
                        reading = _read_studio_page(*browser->page(target.id, BASE_TIMEOUT));
                    } catch (const CdpDisconnected&) {
                        throw;
                    } catch (const std::exception& error) {
                        reading.problem = fmt::format("创作者中心页面无法读取：{}", operator_message(error));
                    }
                    return reading;
                };
                // The listing keeps the address Chrome was asked for even when
                // it shows its own error page there ("/login" included): only
                // the page's own address and text tell a signed-in studio or a
                // login page from a failure.
                bool login = false;
                StudioReading reading;
                if (login_route) {
                    reading = read(*login_route);
                    login = !reading.unreachable;
                } else if (account_route) {
                    reading = read(*account_route);
                    if (reading.login_page) login = true;
                } else if (signing_in) {
                    reading = read(*signing_in);
                    if (!reading.unreachable) reading.problem = "尚未检测到创作者中心账号页面";
                }
                if (login) {
                    account.status = ACCOUNT_STATUS_EXPIRED;
                    account.status_detail = "创作者中心已经跳转登录页";
                    store_account();
                    return finish(false, "登录失效，需要重新扫码登录");
                }
                if (!login_route && account_route && reading.problem.empty()) {
                    if (++good >= 3) {
                        account.status = ACCOUNT_STATUS_OK;
                        account.status_detail = "创作者中心账号路由可访问";
                        store_account();
                        return finish(true, "登录正常，创作者中心账号路由可访问");
                    }
                } else {
                    good = 0;
                    last_error = reading.problem.empty() ? "尚未检测到创作者中心账号页面" : reading.problem;
                }
            }
        } catch (const std::exception& error) {
            last_error = error.what();
        }
    }

    std::string detail = "本次独立检测未完成：" + last_error;
    if (previous_status == ACCOUNT_STATUS_OK) {
        account.status_detail = detail + "；最近一次发布会话登录验证正常";
    } else {
        account.status = ACCOUNT_STATUS_UNCHECKED;
        account.status_detail = detail;
    }
    store_account();
    return finish(false, detail);
}

AccountService::StudioReading AccountService::_read_studio_page(CdpPage& page) {
    StudioReading reading;
    Json value = page.evaluate(popover_script(STUDIO_READ_SCRIPT), SCRIPT_TIMEOUT);
    const std::string href = json_text(value, "href");
    const std::string body = json_text(value, "body");
    const auto table = page_locators();
    if (std::string error = chrome_error_page(href, body); !error.empty()) {
        reading.unreachable = true;
        reading.problem = "无法打开创作者中心：" + describe_network_error(error);
    } else if (contains_any(body, table->list("identity.login_texts")) || contains_any(body, LOGIN_PAGE_MARKERS)) {
        reading.login_page = true;
    } else if (!json_bool(value, "avatar", false) && body.find("TikTok账号") == std::string::npos) {
        reading.problem = contains_any(body, table->list("identity.network_error_texts"))
                              ? "创作者中心页面显示网络请求错误"
                              : "创作者中心页面没有显示账号内容";
    }
    return reading;
}

}  // namespace orvane
