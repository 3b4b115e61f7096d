// The browser side of bench/page_load.sh: loads each page in Debian's chromium through each target
// (a proxy, or none), each load in a fresh browser context (an empty cache and no open
// connections, as a first visit), in interleaved rounds, and prints one JSON line per load: the
// target, the page, the round and the time from the start of the navigation to the end of the
// page's load event (all its style sheets, scripts and pictures).
//
//   node page_load.mjs --pages FILE --map IP --trust PEM --rounds N --target NAME=ORIGIN[@PROXYPORT]...
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, makeNssDatabase } from '../tests/e2e/browser.mjs';

const { values: opt } = parseArgs({
  options: {
    pages: { type: 'string' }, map: { type: 'string' }, trust: { type: 'string', multiple: true, default: [] },
    rounds: { type: 'string', default: '3' }, target: { type: 'string', multiple: true, default: [] },
  },
});
const targets = opt.target.map((t) => {
  const [, name, origin, proxy] = /^([^=]+)=([^@]+)(?:@(\d+))?$/.exec(t);
  return { name, origin, proxy };
});
const pages = readFileSync(opt.pages, 'utf8').split('\n').filter(Boolean);
const host = new URL(targets[0].origin).hostname;
const home = mkdtempSync(join(tmpdir(), 'qv-chromium-home-'));
makeNssDatabase(home, opt.trust);
const browser = await launchChromium({ args: [`--host-resolver-rules=MAP ${host} ${opt.map}`], home });
let failed = 0;
try {
  for (let round = 0; round < Number(opt.rounds); ++round) {
    for (const path of pages) {
      for (const t of targets) {
        const context = await browser.newContext(t.proxy ? { proxy: { server: `http://127.0.0.1:${t.proxy}` } } : {});
        const page = await context.newPage({ viewport: { width: 1100, height: 900 } });
        let bad = 0;
        page.on('requestfailed', () => ++bad);
        page.on('response', (r) => { if (r.status() >= 400) ++bad; });
        try {
          const answer = await page.goto(t.origin + path, { waitUntil: 'load', timeout: 30000 });
          const ms = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
          if (answer.status() !== 200 || bad) throw new Error(`status ${answer.status()}, ${bad} sub-resources failed`);
          console.log(JSON.stringify({ target: t.name, path, round, ms }));
        } catch (e) {
          ++failed;
          console.error(`${t.name} ${path}: ${e.message.split('\n')[0]}`);
        } finally {
          await context.close();
        }
      }
    }
  }
} finally {
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
