// node cdp_peer.js cri|playwright PORT N
//
// The round trip of cdp_bench, made by a Node client: attaches to the Chrome
// listening on 127.0.0.1:PORT, then N Runtime.evaluate calls of "1+1" (by
// value) in one tab, each awaited before the next. Prints the same line as
// cdp_bench: "attach_ms=<a> eval_us=<median round trip in microseconds>".
'use strict';

const [client, portText, countText] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);
if (!['cri', 'playwright'].includes(client) || !(port > 0) || !(count > 0)) {
  console.error('usage: node cdp_peer.js cri|playwright PORT N');
  process.exit(2);
}

const PARAMS = {expression: '1+1', returnByValue: true};

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Attaches as the client's own documentation shows; gives back send() and close().
async function attach() {
  if (client === 'cri') {
    const CDP = require('chrome-remote-interface');
    const targets = await CDP.List({port});
    const page = targets.find(t => t.type === 'page');
    if (!page) throw new Error('the browser has no tab');
    const session = await CDP({port, target: page});
    return {send: params => session.send('Runtime.evaluate', params), close: () => session.close()};
  }
  const {chromium} = require('playwright-core');
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const context = browser.contexts()[0];
  const page = context.pages()[0] || await context.newPage();
  const session = await context.newCDPSession(page);
  // Leaves the browser running: close() on a connected browser only disconnects.
  return {send: params => session.send('Runtime.evaluate', params), close: () => browser.close()};
}

async function main() {
  const start = process.hrtime.bigint();
  const session = await attach();
  const attachMs = Number(process.hrtime.bigint() - start) / 1e6;
  const samples = [];
  for (let i = 0; i < count; ++i) {
    const t0 = process.hrtime.bigint();
    const reply = await session.send(PARAMS);
    samples.push(Number(process.hrtime.bigint() - t0) / 1e3);
    if (!reply.result || reply.result.value !== 2) throw new Error('unexpected answer: ' + JSON.stringify(reply));
  }
  console.log(`attach_ms=${attachMs.toFixed(1)} eval_us=${median(samples).toFixed(0)}`);
  await session.close();
}

main().catch(error => {
  console.error(error && error.message ? error.message : String(error));
  process.exit(1);
});
