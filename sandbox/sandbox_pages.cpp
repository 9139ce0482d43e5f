/*
 * Holds the HTML of the local TikTok Studio imitation, along with the two helpers that make
 * outside text fit into it. The templates are plain constants. The server copies one, replaces its
 * __NAME__ markers and sends the result, so a marker must be spelt the same here and in the server
 * code. Studio pages get their values as JSON literals that their own script reads, while the
 * content page gets finished markup. On the upload page the script builds the form once a file is
 * chosen, sends the bytes, keeps the returned upload id and names it when posting.
 */
#include "sandbox/sandbox_pages.h"

#include "common/text.h"

namespace orvane::sandbox_pages {

// Serialises the value and then rewrites every "</" as "<\/". The character "<" has no place in
// JSON syntax, so the pair can occur only inside a string, where "\/" is a legal escape for "/".
// The page's script therefore reads back the same text. For example, the nickname "a</script>"
// goes out as "a<\/script>" and becomes "a</script>" again in the variable. Without the rewrite
// the HTML parser would end the block at that tag, because it looks for the closing tag without
// regard to script quoting. The result is a complete literal with its own quotes, so templates
// must not add any around the marker.
std::string script_json(const Json& value) { return replace_all(dump_compact(value), "</", "<\\/"); }

// Builds an escaped copy in one pass, so an ampersand written as part of an entity is never looked
// at again. For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;. Escape a text exactly once:
// a second call would turn &lt; into &amp;lt; and the reader would see the entity instead of the
// character. Empty input gives an empty string. This form belongs in markup only. Inside a script
// block entities are not decoded, so values bound for a script need script_json instead.
std::string html_escape(const std::string& text) {
    std::string out;
    // Reserves for the usual case in which nothing needs escaping. Escapes make the output longer
    // than the input, up to six bytes for one quote, and the string then simply grows, so this is
    // a saving and not a limit.
    out.reserve(text.size());
    // Going byte by byte is correct for UTF-8: each byte of a multi-byte character is 0x80 or
    // above, so none can be mistaken for one of the five ASCII characters below. Chinese titles
    // and emoji pass through unchanged.
    for (char c : text) {
        switch (c) {
        // The ampersand must be escaped too, or a title that literally contains "&lt;" would be
        // shown as "<". With this case it goes out as "&amp;lt;" and appears on the page just as
        // it was typed.
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Quotes matter only inside attribute values, where they would end the value early.
        // Between tags a browser shows the entity as the plain character, so one function serves
        // both places.
        case '"': out += "&quot;"; break;
        // The numeric form is used because &apos; is not among the entities defined by HTML 4,
        // while &#39; is understood by every HTML parser. Covering both kinds of quote lets the
        // result stand in an attribute delimited by either.
        case '\'': out += "&#39;"; break;
        // Everything else is copied as it is, including line breaks and control characters. A
        // caller that wants a title on a single line has to collapse the whitespace before
        // calling.
        default: out += c;
        }
    }
    // The result is at least as long as the input, so limits on visible length must be applied
    // before escaping. Cutting afterwards could split an entity: "&amp;" cut after three bytes
    // would show as broken text.
    return out;
}

// Has no marker to fill and is sent as it is to any visitor, signed in or not. It only offers the
// two ways on. The studio link leads to the account page when the browser holds a valid session
// and is redirected to the login page when it does not, so the same link can be used to try both
// situations.
const char* const HOME = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok</title></head>
<body><h1>TikTok</h1><a href="/tiktokstudio">TikTok Studio</a> <a href="/login">登录</a></body></html>
)HTML";

// The three tabs are plain text without behaviour; the link is the only working control. Following
// it is the whole sign-in: the server issues a session cookie and redirects to the studio home.
// The link carries no account parameter, so the session it creates takes the nickname of the
// configured identity. To sign in under another name, open the same address with an "account"
// query parameter. The redirect_url that brings a visitor here is not used by this page, which has
// no script.
const char* const LOGIN = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>登录 | TikTok</title></head>
<body>
<h1>登录TikTok</h1>
<div class="login-tabs"><div>扫码登录</div><div>验证码登录</div><div>密码登录</div></div>
<a id="signin" href="/login/signin">使用测试账号登录</a>
</body></html>
)HTML";

// The markup arrives without account data, and fill() puts it in once, after __DELAY__
// milliseconds, so a client has to wait for it. In state "loading" it returns at once and the
// placeholder text stays; "network_error" replaces that text with an error line; any other state
// builds the account card and fills the popper. In the first two cases the popper keeps its empty
// fields, though a click on the avatar still opens and closes it. The class names passed to
// querySelector must match the markup above the script, or fill() stops with an exception.
const char* const STUDIO = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok Studio</title>
<style>
body { font-family: sans-serif; margin: 0; }
header { display: flex; justify-content: space-between; align-items: center; height: 48px; padding: 0 16px; }
.user-info-dpd { width: 32px; height: 32px; border-radius: 16px; background: #444; cursor: pointer; }
.user-info-popper { display: none; position: absolute; top: 52px; right: 12px; width: 260px; padding: 12px;
                    background: #fff; border: 1px solid #ccc; }
.user-info-popper.open { display: block; }
.user-cnt { display: flex; gap: 12px; }
nav div { padding: 4px 16px; }
</style></head>
<body>
<header>
  <div class="studio-logo">TikTok Studio</div>
  <div class="user-info-dpd" id="avatar"></div>
  <div class="user-info-popper" id="popper">
    <div class="user-name"></div>
    <div class="user-kwai-id"></div>
    <div class="user-cnt">
      <div class="user-cnt__item"><span class="following"></span> 关注</div>
      <div class="user-cnt__item"><span class="followers"></span> 粉丝</div>
      <div class="user-cnt__item"><span class="likes"></span> 获赞</div>
    </div>
  </div>
</header>
<nav><div>首页</div><div>内容管理</div><div>互动管理</div><div>数据中心</div><div>发布视频</div></nav>
<main id="main">加载中</main>
<script>
const identity = __IDENTITY__;
const state = __STATE__;
function fill() {
  const main = document.getElementById('main');
  if (state === 'network_error') { main.textContent = '网络请求错误，请刷新重试'; return; }
  if (state === 'loading') return;
  main.innerHTML = '';
  const card = document.createElement('section');
  card.className = 'account-card';
  const nick = document.createElement('div'); nick.className = 'nickname'; nick.textContent = identity.nickname;
  const id = document.createElement('div'); id.className = 'account-id'; id.textContent = 'TikTok账号：' + identity.tiktok_id;
  const fans = document.createElement('div'); fans.className = 'account-fans'; fans.textContent = '粉丝 ' + identity.followers;
  card.append(nick, id, fans);
  main.append(card);
  const popper = document.getElementById('popper');
  popper.querySelector('.user-name').textContent = identity.nickname;
  popper.querySelector('.user-kwai-id').textContent = 'TikTok账号：' + identity.tiktok_id;
  popper.querySelector('.following').textContent = identity.following;
  popper.querySelector('.followers').textContent = identity.followers;
  popper.querySelector('.likes').textContent = identity.likes;
}
setTimeout(fill, __DELAY__);
document.getElementById('avatar').addEventListener('click', () => {
  document.getElementById('popper').classList.toggle('open');
});
</script>
</body></html>
)HTML";

// The upload page builds its controls in script, as the platform's does: a
// control that is switched off is absent from the document, not hidden, so
// no lookup by text or attribute can find it. Every text from outside is set
// through textContent or value, never as markup.
const char* const UPLOAD = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok Studio</title>
<style>
body { font-family: sans-serif; margin: 0; }
header { height: 48px; padding: 0 16px; display: flex; align-items: center; }
nav div { display: inline-block; padding: 4px 16px; }
main { padding: 16px; max-width: 720px; }
#stage { border: 2px dashed #bbb; padding: 24px; text-align: center; margin-bottom: 16px; }
.upload-stage-btn, [data-e2e="select_video"] { display: inline-block; padding: 8px 24px; background: #fe2c55; color: #fff;
  border: 0; cursor: pointer; }
.row { margin: 12px 0; }
.DraftEditor-editorContainer, .caption-input, textarea { min-height: 60px; border: 1px solid #ccc; padding: 6px; width: 100%;
  box-sizing: border-box; }
.public-DraftEditor-content { min-height: 48px; outline: none; }
input[type="text"] { padding: 6px; width: 260px; }
.Select__itemLabel, .location-option, .MusicPanelSugList__item, .entry, button { cursor: pointer; }
.Select__itemLabel, .location-option { padding: 6px; border-bottom: 1px solid #eee; }
.music-panel { border: 1px solid #ccc; padding: 8px; margin-top: 8px; }
.MusicPanelSugList__item { padding: 6px; border-bottom: 1px solid #eee; }
.MusicPanelSugList__item[aria-selected="true"] { background: #fde; }
.entry { display: inline-block; padding: 6px 12px; border: 1px solid #ccc; }
.post-btn { padding: 8px 32px; background: #fe2c55; color: #fff; border: 0; }
.confirm-modal { position: fixed; left: 30%; top: 30%; width: 40%; padding: 24px; background: #fff; border: 1px solid #888;
  z-index: 50; }
.guide-overlay { position: fixed; left: 0; top: 0; right: 0; bottom: 0; background: rgba(0,0,0,0.4); z-index: 100;
  color: #fff; padding-top: 20%; text-align: center; }
</style></head>
<body>
<header><div class="studio-logo">TikTok Studio</div></header>
<nav><div>首页</div><div>内容管理</div><div>数据中心</div></nav>
<main>
  <section id="stage"></section>
  <section id="form"></section>
</main>
<script>
const cfg = __CONFIG__;
const FORMS = {
  1: {uploaded: '已上传', uploading: '上传中', processing: '处理中', failed: '上传失败', location: '搜索位置',
      music: '搜索音乐', save: '保存', schedule: '定时发布', post: '发布', confirm: '立即发布', success: '发布成功',
      date: '选择日期', time: '选择时间'},
  2: {uploaded: 'Uploaded', uploading: 'Uploading', processing: 'Processing', failed: 'Upload failed',
      location: 'Search location', music: 'Search music', save: 'Save', schedule: 'Schedule', post: '发布',
      confirm: 'Post now', success: 'Your video is being uploaded', date: 'Select date', time: 'Select time'},
  3: {uploaded: 'Upload complete', uploading: 'Uploading', processing: 'Processing', failed: 'Upload failed',
      location: 'Search location', music: 'Search music', save: 'Save', schedule: '', post: 'Post',
      confirm: 'Post now', success: 'Manage your posts', date: 'Date', time: 'Time'},
};
const T = FORMS[cfg.form];
const SUGGESTED = ['Summer Vibes', '城市夜晚', 'Lo-fi Morning'];
const state = {uploadId: null, location: '', music: '', scheduled: false, submitted: false, readCaption: () => ''};

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function row(...children) { const r = el('div', 'row'); r.append(...children); return r; }
function later(fn) { let t = null; return () => { clearTimeout(t); t = setTimeout(fn, 300); }; }
function caretToEnd(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  range.collapse(false);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}
function toLogin() { location.href = '/login?redirect_url=/tiktokstudio/upload'; }

function showOverlay() {
  const overlay = el('div', 'guide-overlay');
  overlay.append(el('div', '', '全新 TikTok Studio 上线'), el('div', '', '点击任意位置继续'));
  // The click that meets the overlay closes it and goes no further.
  overlay.addEventListener('click', e => { e.preventDefault(); e.stopPropagation(); overlay.remove(); }, true);
  document.body.append(overlay);
}

function buildStage() {
  const stage = document.getElementById('stage');
  if (cfg.no_upload_entry) { stage.append(el('div', '', '暂时无法上传视频')); return; }
  const input = el('input');
  input.type = 'file';
  input.accept = 'video/*';
  if (cfg.form !== 3) input.style.display = 'none';
  stage.append(input);
  if (cfg.form === 1) {
    const button = el('button', 'upload-stage-btn TUXButton--primary', '选择视频');
    button.addEventListener('click', () => input.click());
    stage.append(button);
  } else if (cfg.form === 2) {
    const zone = el('div', 'select-video-zone', '选择要上传的视频');
    zone.setAttribute('data-e2e', 'select_video');
    zone.addEventListener('click', () => input.click());
    stage.append(zone);
  }
  input.addEventListener('change', () => { if (input.files.length) startUpload(input.files[0]); });
}

function buildCaption(form) {
  if (cfg.no_caption_editor) return;
  form.append(el('div', 'label', '作品描述'));
  if (cfg.form === 1) {
    const box = el('div', 'DraftEditor-editorContainer');
    const inner = el('div', 'public-DraftEditor-content');
    inner.contentEditable = 'true';
    box.append(inner);
    // Focus given to the container lands in the editor, caret at the end.
    box.tabIndex = -1;
    box.addEventListener('focus', () => { inner.focus(); caretToEnd(inner); });
    form.append(box);
    state.readCaption = () => inner.innerText;
  } else if (cfg.form === 2) {
    const editor = el('div', 'caption-input');
    editor.contentEditable = 'true';
    form.append(editor);
    state.readCaption = () => editor.innerText;
  } else {
    const area = el('textarea');
    area.setAttribute('data-e2e', 'caption-editor');
    form.append(area);
    state.readCaption = () => area.value;
  }
}

function buildLocation(form) {
  if (cfg.no_location_box) return;
  const input = el('input');
  input.type = 'text';
  input.placeholder = T.location;
  const list = el('div', 'location-list');
  const chosen = el('div', 'location-chosen');
  input.addEventListener('input', later(() => {
    list.replaceChildren();
    const q = input.value.trim();
    if (!q || cfg.no_location_candidate) return;
    for (const name of [q, q + ' 市中心', q + ' 火车站']) {
      const option = el('div', cfg.form === 1 ? 'Select__itemLabel' : 'location-option', name);
      if (cfg.form !== 1) option.setAttribute('data-e2e', 'location-option');
      option.addEventListener('click', () => {
        state.location = name;
        input.value = name;
        list.replaceChildren();
        chosen.textContent = '📍 ' + name;
      });
      list.append(option);
    }
  }));
  form.append(row(el('div', 'label', '位置'), input, list, chosen));
}

function musicItem(title, cls, chosen) {
  const item = el('div', cls);
  item.append(el('div', 'music-title', title), el('div', 'music-author', 'TikTok Sounds'));
  item.addEventListener('click', () => {
    for (const other of document.querySelectorAll('[aria-selected="true"]')) other.removeAttribute('aria-selected');
    item.setAttribute('aria-selected', 'true');
    state.music = title;
    chosen.textContent = '♪ ' + title;
  });
  return item;
}

function openMusicPanel(holder, chosen) {
  if (holder.firstChild) return;
  const panel = el('div', 'music-panel');
  const list = el('div', 'music-list');
  const suggest = () => {
    list.replaceChildren();
    if (cfg.no_suggested_music) { list.append(el('div', '', '暂无推荐')); return; }
    for (const title of SUGGESTED)
      list.append(musicItem(title, 'MusicPanelSugList__item MusicPanelSugList__item--suggested', chosen));
  };
  if (!cfg.no_music_search) {
    const search = el('input');
    search.type = 'text';
    search.placeholder = T.music;
    search.addEventListener('input', later(() => {
      const q = search.value.trim();
      if (!q) { suggest(); return; }
      list.replaceChildren();
      if (cfg.no_music_result) { list.append(el('div', '', '没有找到相关音乐')); return; }
      for (const title of [q, q + ' (Remix)']) list.append(musicItem(title, 'MusicPanelSugList__item', chosen));
    }));
    panel.append(search);
  }
  suggest();
  const save = el('button', 'music-save', T.save);
  save.addEventListener('click', () => holder.replaceChildren());
  panel.append(list, save);
  holder.append(panel);
}

function buildMusic(form) {
  if (cfg.no_sound_entry) return;
  let entry;
  if (cfg.form === 1) {
    entry = el('button', 'entry', '声音');
    entry.setAttribute('data-button-name', 'sounds');
  } else {
    entry = el('div', 'entry', cfg.form === 2 ? '添加音乐' : 'Add sound');
  }
  const holder = el('div', 'music-holder');
  const chosen = el('div', 'music-chosen');
  entry.addEventListener('click', () => openMusicPanel(holder, chosen));
  form.append(row(entry, chosen, holder));
}

function buildSchedule(form) {
  if (cfg.no_schedule_entry) return;
  const entry = el('div', 'entry', cfg.form === 3 ? '⏰ 预约时间' : T.schedule);
  if (cfg.form === 3) entry.setAttribute('data-e2e', 'schedule-video');
  const fields = el('div', 'schedule-fields');
  entry.addEventListener('click', () => {
    if (state.scheduled) return;
    state.scheduled = true;
    const date = el('input'); date.type = 'text'; date.placeholder = T.date; date.className = 'schedule-date';
    const time = el('input'); time.type = 'text'; time.placeholder = T.time; time.className = 'schedule-time';
    if (cfg.schedule_fields === 'renamed') { date.placeholder = 'YYYY/MM/DD'; time.placeholder = 'HH:MM'; }
    if (cfg.schedule_fields === 'rejects_time') {
      // A picker that keeps its own value whatever is typed.
      time.value = '12:00';
      time.addEventListener('input', () => { time.value = '12:00'; });
    }
    fields.append(date, time);
    state.readSchedule = () => (date.value.trim() + ' ' + time.value.trim()).trim();
  });
  form.append(row(entry, fields));
}

function submit(notice) {
  if (state.submitted) return;
  const body = {
    upload_id: state.uploadId,
    caption: state.readCaption().replace(/\u00a0/g, ' ').replace(/\n+$/, ''),
    location: state.location,
    music: state.music,
    scheduled_at: state.scheduled && state.readSchedule ? state.readSchedule() : '',
  };
  fetch('/tiktokstudio/api/post', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                   body: JSON.stringify(body)})
    .then(r => {
      if (r.status === 401) { toLogin(); return; }
      if (!r.ok) { notice.textContent = '提交失败，请重试'; return; }
      state.submitted = true;
      if (cfg.submit_signal === 'url') location.href = '/tiktokstudio/content';
      else if (cfg.submit_signal === 'text') notice.textContent = T.success;
    })
    .catch(() => { notice.textContent = '提交失败，请重试'; });
}

function buildPost(form) {
  const notice = el('div', 'post-notice');
  if (!cfg.no_post_button) {
    // A renamed button stands for a page the platform changed after a release.
    const button = el('button', 'post-btn', cfg.renamed_post_button ? '提交作品' : T.post);
    if (cfg.renamed_post_button) button.setAttribute('data-e2e', 'submit_work_button');
    else if (cfg.form === 1) button.setAttribute('data-e2e', 'post_video_button');
    button.addEventListener('click', () => {
      if (!state.uploadId) { notice.textContent = '视频仍在处理，请稍候'; return; }
      if (!cfg.post_confirmation) { submit(notice); return; }
      if (document.querySelector('.confirm-modal')) return;
      const modal = el('div', 'confirm-modal');
      const cancel = el('button', '', '取消');
      const go = el('button', 'confirm-go', T.confirm);
      cancel.addEventListener('click', () => modal.remove());
      go.addEventListener('click', () => { modal.remove(); submit(notice); });
      modal.append(el('div', '', '确定要现在公开这个作品吗？'), cancel, go);
      document.body.append(modal);
    });
    form.append(row(button));
  }
  form.append(notice);
}

function startUpload(file) {
  const form = document.getElementById('form');
  form.replaceChildren();
  state.uploadId = null;
  form.append(el('div', 'file-name', file.name));
  const status = el('div', 'upload-status', T.uploading + ' 0%');
  form.append(status);
  buildCaption(form);
  buildLocation(form);
  buildMusic(form);
  buildSchedule(form);
  buildPost(form);

  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/tiktokstudio/api/upload?name=' + encodeURIComponent(file.name));
  xhr.upload.onprogress = e => {
    if (e.lengthComputable) status.textContent = T.uploading + ' ' + Math.floor(e.loaded * 100 / e.total) + '%';
  };
  xhr.upload.onload = () => { status.textContent = T.processing; };
  xhr.onerror = () => { status.textContent = T.failed; };
  xhr.onload = () => {
    if (xhr.status === 401) { toLogin(); return; }
    let answer = {};
    try { answer = JSON.parse(xhr.responseText); } catch (e) {}
    if (xhr.status !== 200) { status.textContent = T.failed; return; }
    if (answer.state !== 'done') { status.textContent = T.processing; return; }
    state.uploadId = answer.upload_id;
    if (cfg.dialog_after_upload === 'alert') alert('视频处理完成，请继续编辑作品信息');
    else if (cfg.dialog_after_upload === 'confirm') confirm('是否继续编辑作品信息？');
    if (cfg.blocking_overlay === 'after_upload') showOverlay();
    status.textContent = T.uploaded;
  };
  xhr.send(file);
}

buildStage();
if (cfg.blocking_overlay === 'on_load') showOverlay();
</script>
</body></html>
)HTML";

// Has no script: the list is fixed when the server renders it, so a work whose listing delay runs
// out later appears only after a reload. The marker __WORKS__ is replaced with ready markup,
// either one "empty" line or a count followed by one "work" block per entry. Titles have to be
// escaped before they are inserted, since nothing here treats them as text. Of the classes in that
// markup only "work" and "pin" are styled here; "title", "time" and "status" just mark the parts
// of an entry. The upload page also lands here after a submission when submit_signal is "url".
const char* const CONTENT = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>TikTok Studio</title>
<style>
body { font-family: sans-serif; margin: 0; }
header { height: 48px; padding: 0 16px; display: flex; align-items: center; }
nav div { display: inline-block; padding: 4px 16px; }
main { padding: 16px; }
.work { border-bottom: 1px solid #eee; padding: 8px 0; }
.pin { color: #fe2c55; }
</style></head>
<body>
<header><div class="studio-logo">TikTok Studio</div></header>
<nav><div>首页</div><div>内容管理</div><div>数据中心</div></nav>
<main>
<h2>作品管理</h2>
<div class="tabs"><div>全部作品</div></div>
__WORKS__
</main>
</body></html>
)HTML";

}  // namespace orvane::sandbox_pages
