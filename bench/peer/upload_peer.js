// node upload_peer.js JOB_FILE
//
// The post of our account worker, scripted the way a user of playwright-core
// would script it, for the worker and queue benches to run beside our
// worker on the same creator-studio sandbox: one account's own Chromium on
// its signed-in profile, then for each row the upload page, the file
// chooser, the caption, the location and the music when the row has them,
// the post button, the submission signal, and the confirmation on the
// content page (the newest work that is not pinned carries the caption),
// with the account's interval between rows.
//
// JOB_FILE is JSON: {chromium, profile, base_url, headless, interval_s,
// rows: [{video, caption, location, music}]}. The controls are looked for in
// the forms of the program's locator table, first form first.
//
// Prints one JSON object a line as things happen: {"event": "connected"},
// {"event": "row_started", "row": i}, {"event": "posted", "row": i},
// {"event": "failed", "row": i, "error": text}, {"event": "done"}.
'use strict';

const fs = require('fs');
const {chromium} = require('playwright-core');

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const UPLOAD_PATH = '/tiktokstudio/upload?from=webapp';
const CONTENT_PATH = '/tiktokstudio/content';
// The waits of the upload step: the longest each may take.
const WAIT = {entry: 25000, editor: 35000, control: 4000, candidate: 10000, upload: 180000, post: 5000,
              submitted: 45000, confirmed: 20000, verify: 30000};

function say(event, fields = {}) {
  process.stdout.write(JSON.stringify({event, ...fields}) + '\n');
}

// The first element any of the forms matches, the forms looked for together.
function first(page, selectors) {
  let locator = page.locator(selectors[0]);
  for (const selector of selectors.slice(1)) locator = locator.or(page.locator(selector));
  return locator.first();
}

async function tagOf(locator) {
  return locator.evaluate(e => e.tagName.toLowerCase());
}

async function chooseVideo(page, video) {
  const entry = first(page, ['[class^="upload-stage-btn"]', '[data-e2e="select_video"]', 'input[type="file"]']);
  await entry.waitFor({state: 'attached', timeout: WAIT.entry});
  if (await tagOf(entry) === 'input') {
    await entry.setInputFiles(video);
    return;
  }
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', {timeout: WAIT.entry}), entry.click()]);
  await chooser.setFiles(video);
}

async function writeCaption(page, caption) {
  const editor = first(page, ['[class="DraftEditor-editorContainer"]', '[contenteditable="true"]',
                              '[data-e2e="caption-editor"]']);
  await editor.waitFor({timeout: WAIT.editor});
  if (!caption) return;
  if (await tagOf(editor) === 'textarea') {
    await editor.fill(caption);
    return;
  }
  await editor.click();
  await page.keyboard.insertText(caption);
}

async function chooseLocation(page, location) {
  const box = first(page, ['[placeholder="搜索位置"]', '[placeholder="Search location"]']);
  await box.click({timeout: WAIT.control});
  await box.fill(location);
  await first(page, ['[class^="Select__itemLabel"]', '[data-e2e="location-option"]']).click({timeout: WAIT.candidate});
}

async function chooseMusic(page, music) {
  await first(page, ['[data-button-name="sounds"]', 'text="添加音乐"', 'text="Add sound"']).click({timeout: WAIT.control});
  if (music.toLowerCase() === 'random') {
    await page.locator('[class^="MusicPanelSugList__item"]').first().click({timeout: WAIT.candidate});
  } else {
    await first(page, ['[placeholder="搜索音乐"]', '[placeholder="Search music"]']).fill(music, {timeout: WAIT.control});
    await page.locator('[class="MusicPanelSugList__item"]').first().click({timeout: WAIT.candidate});
  }
  const save = first(page, ['text="保存"', 'text="Save"']);
  if (await save.count()) await save.click({timeout: WAIT.control});
}

async function post(page) {
  await first(page, ['[data-e2e="post_video_button"]', 'text="发布"', 'text="Post"']).click({timeout: WAIT.post});
  const markers = ['已发布', '发布成功', 'Your video is being uploaded', 'Manage your posts'];
  try {
    await Promise.race([
      page.waitForURL(url => url.toString().toLowerCase().includes('content'), {timeout: WAIT.submitted}),
      page.waitForFunction(m => m.some(t => (document.body ? document.body.innerText : '').includes(t)), markers,
                           {timeout: WAIT.submitted}),
    ]);
  } catch (error) {
    // A page that asks once more before it posts.
    await first(page, ['text="立即发布"', 'text="Post now"']).click({timeout: 2000});
    await page.waitForURL(url => url.toString().toLowerCase().includes('content'), {timeout: WAIT.confirmed});
  }
}

// The newest work that is not pinned carries the caption (the title is
// shown on one line, as the sandbox lists it).
async function confirm(page, caption, video) {
  await page.goto(job.base_url + CONTENT_PATH, {waitUntil: 'domcontentloaded'});
  const title = caption.replace(/\s+/g, ' ').trim() || require('path').basename(video);
  await page.waitForFunction(t => {
    for (const work of document.querySelectorAll('.work')) {
      if (work.querySelector('.pin')) continue;
      const shown = work.querySelector('.title');
      return shown !== null && shown.textContent === t;
    }
    return false;
  }, title, {timeout: WAIT.verify});
}

async function publish(page, row) {
  // After a row the browser is on the content page; the first row finds
  // the upload page open, as our worker's first row does.
  if (!page.url().includes('/tiktokstudio/upload')) {
    await page.goto(job.base_url + UPLOAD_PATH, {waitUntil: 'domcontentloaded'});
  }
  await chooseVideo(page, row.video);
  await writeCaption(page, row.caption);
  if (row.location) await chooseLocation(page, row.location);
  if (row.music) await chooseMusic(page, row.music);
  await page.waitForFunction(() => /已上传|Uploaded|Upload complete/.test(document.body ? document.body.innerText : ''),
                             null, {timeout: WAIT.upload});
  await post(page);
  await confirm(page, row.caption, row.video);
}

async function main() {
  const context = await chromium.launchPersistentContext(job.profile, {
    executablePath: job.chromium,
    headless: job.headless !== false,
    args: ['--window-size=1920,1080', '--no-first-run', '--no-default-browser-check', '--disable-popup-blocking'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('dialog', dialog => dialog.accept().catch(() => {}));
  say('connected');
  // A profile the sandbox no longer knows is sent to its login page.
  await page.goto(job.base_url + UPLOAD_PATH, {waitUntil: 'domcontentloaded'});
  if (page.url().includes('/login')) throw new Error('the profile is not signed in');
  let failed = false;
  for (let i = 0; i < job.rows.length; ++i) {
    if (i > 0 && job.interval_s > 0) await new Promise(done => setTimeout(done, job.interval_s * 1000));
    say('row_started', {row: i});
    try {
      await publish(page, job.rows[i]);
      say('posted', {row: i});
    } catch (error) {
      say('failed', {row: i, error: String(error && error.message || error).split('\n')[0]});
      failed = true;
      break;
    }
  }
  await context.close();
  say('done');
  process.exit(failed ? 3 : 0);
}

main().catch(error => {
  say('failed', {error: String(error && error.message || error).split('\n')[0]});
  process.exit(1);
});
