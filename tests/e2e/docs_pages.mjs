// Loads each page of a documentation site in Debian's chromium twice, directly and through the
// proxy, and checks that the proxy changed nothing the user would see: the same page text, the same
// sub-resources with the same bytes (pictures, which the service may code again losslessly, with
// the same pixels: both decoded by chromium and drawn into a canvas), none failed (network error or HTTP status 400 and above), no
// broken picture or style sheet, the same picture of the first screen; and that the proxy's
// statistics (its settings page) grew with each page, or stayed as they were where the proxy only
// tunnels. Every page is checked; all faults are printed, then the script ends with status 1.
//
//   node docs_pages.mjs --origin https://docs.test --pages FILE --map IP --proxy PORT --settings PORT
//                       --stats grow|same [--trust PEM]... [--spki PEM] --out DIR
//
// --map: the address the site's host name resolves to in the browser (the proxy resolves it itself).
// --trust: authorities chromium trusts, through an NSS database of its own (the site's; and the
// proxy's, where it decrypts HTTPS). --spki: a certificate whose key hash alone, as
// --ignore-certificate-errors-spki-list, must make a fresh browser take the first page, which it
// refuses without. DIR gets result.json (what came through the proxy, what the site sent, and how
// many pictures came coded again) and,
// for a page whose picture differs, both screenshots.
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, makeNssDatabase, spkiHash } from './browser.mjs';

const { values: opt } = parseArgs({
  options: {
    origin: { type: 'string' }, pages: { type: 'string' }, map: { type: 'string' }, proxy: { type: 'string' },
    settings: { type: 'string' }, stats: { type: 'string' }, trust: { type: 'string', multiple: true, default: [] },
    spki: { type: 'string' }, out: { type: 'string' },
  },
});
if (!opt.origin || !opt.pages || !opt.map || !opt.proxy || !opt.settings || !['grow', 'same'].includes(opt.stats) ||
    !opt.out) {
  console.error('usage: see the head of docs_pages.mjs');
  process.exit(2);
}
const host = new URL(opt.origin).hostname;
const resolverRule = `--host-resolver-rules=MAP ${host} ${opt.map}`;
const viewport = { width: 1100, height: 900 };
// Each page load is bounded; the ctest test bounds the whole.
const kLoadMs = 30000;
// A screen pixel counts as changed when one of its channels differs by more than this (of 255).
// Both loads are drawn by the same browser with the same fonts and no animation: in the runs that
// set these figures, 27 to 29 of the 30 pairs came out the same to the byte and the rest differed
// in at most one pixel by one step (rasterising is not quite deterministic), so a few steps of
// margin, and no changed pixel allowed beyond it. A real fault (a style sheet, picture or font that
// did not arrive, text that differs) changes many thousands.
const kChannelTolerance = 8;
const kChangedPixelsAllowed = 0;

const faults = [];
const recoded = new Set();  // pictures that came coded again through the proxy
function fault(page, what) {
  faults.push(`${page}: ${what}`);
  console.error(`FAULT ${page}: ${what}`);
}

// The figure "traffic before compression" (MB) that the settings page shows now.
function statisticsMb() {
  return new Promise((resolve, reject) => {
    get({ host: '127.0.0.1', port: Number(opt.settings), path: '/', timeout: 10000 }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const m = /<span id="totalMb">([0-9.]+)<\/span>/.exec(Buffer.concat(parts).toString('latin1'));
        if (m) resolve(Number(m[1]));
        else reject(new Error('the settings page shows no traffic figure'));
      });
    }).on('error', reject).on('timeout', function () { this.destroy(new Error('the settings page did not answer')); });
  });
}

// One tab that records what each load fetched.
async function tab(context) {
  const page = await context.newPage({ viewport });
  const rec = { responses: [], failed: [] };
  page.on('requestfailed', (r) => rec.failed.push(`${r.url()} (${r.failure()?.errorText})`));
  // size: the body as the page got it; sent: as it came over the network (gzip and all; 0 from the
  // browser's cache).
  // picture: the body of a raster picture (kept to compare its pixels), with its type.
  page.on('response', (r) => {
    const type = (r.headers()['content-type'] || '').split(';')[0].trim();
    rec.responses.push(Promise.all([r.body(), r.request().sizes()]).then(
      ([b, sizes]) => ({ url: r.url(), status: r.status(), size: b.length, sent: sizes.responseBodySize,
                         hash: createHash('sha256').update(b).digest('hex'),
                         picture: isRaster(type) ? { type, data: b.toString('base64') } : null }),
      (e) => ({ url: r.url(), status: r.status(), size: 0, sent: 0, hash: 'no body: ' + e.message.split('\n')[0],
                picture: null })));
  });
  return { page, rec };
}

// Loads url in the tab; what the browser got and showed.
async function load({ page, rec }, url) {
  rec.responses = [];
  rec.failed = [];
  let main;
  try {
    main = await page.goto(url, { waitUntil: 'load', timeout: kLoadMs });
  } catch (e) {
    return { error: e.message.split('\n')[0] };
  }
  await page.evaluate(() => document.fonts.ready);
  const shown = await page.evaluate(() => ({
    text: document.documentElement.innerText,
    brokenPictures: [...document.images].filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src),
    sheetsMissing: [...document.querySelectorAll('link[rel=stylesheet]')].filter((l) => !l.sheet).map((l) => l.href),
    loadMs: performance.getEntriesByType('navigation')[0].loadEventEnd,
  }));
  const screenshot = await page.screenshot();
  const responses = await Promise.all(rec.responses);
  return { status: main.status(), finalUrl: main.url(), ...shown, screenshot, responses,
           failed: [...rec.failed] };
}

// The browser abandons what is under way when the machine's network changes (a test beside this one
// adds or removes an interface): such loads say nothing of the proxy, and all of them are made again.
async function steadily(loads) {
  const changed = (got) => [got.error || '', ...(got.failed || [])].some((e) => e.includes('ERR_NETWORK_CHANGED'));
  for (let attempt = 1; ; attempt++) {
    const got = await loads();
    if (attempt === 3 || !got.some(changed)) return got;
    console.log('again: the machine\'s network changed during the load');
  }
}

// How many pixels of two screenshots differ by more than the tolerance (-1: not the same size).
async function changedPixels(scratch, a, b) {
  if (a.equals(b)) return 0;
  return scratch.evaluate(async ([a, b, tolerance]) => {
    const decode = async (png) => createImageBitmap(await (await fetch('data:image/png;base64,' + png)).blob());
    const pixels = (img) => {
      const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const [x, y] = await Promise.all([decode(a), decode(b)]);
    if (x.width !== y.width || x.height !== y.height) return -1;
    const p = pixels(x), q = pixels(y);
    let n = 0;
    for (let i = 0; i < p.length; i += 4)
      if (Math.abs(p[i] - q[i]) > tolerance || Math.abs(p[i + 1] - q[i + 1]) > tolerance ||
          Math.abs(p[i + 2] - q[i + 2]) > tolerance) n++;
    return n;
  }, [a.toString('base64'), b.toString('base64'), kChannelTolerance]);
}

// Pictures that chromium decodes to pixels (SVG is text, and must come byte for byte).
function isRaster(type) {
  return type.startsWith('image/') && type !== 'image/svg+xml';
}

// Whether two pictures decode to the same pixels (the same size, every channel of every pixel
// equal), as chromium decodes them, colour profiles left unapplied; a string says why not.
async function samePixels(scratch, a, b) {
  return scratch.evaluate(async ([a, b]) => {
    const decode = async (p) => {
      const bytes = Uint8Array.from(atob(p.data), (c) => c.charCodeAt(0));
      const img = await createImageBitmap(new Blob([bytes], { type: p.type }),
                                          { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
      g.drawImage(img, 0, 0);
      return { w: img.width, h: img.height, px: g.getImageData(0, 0, img.width, img.height).data };
    };
    let x, y;
    try {
      [x, y] = await Promise.all([decode(a), decode(b)]);
    } catch (e) {
      return 'does not decode: ' + e.message;
    }
    if (x.w !== y.w || x.h !== y.h) return `${y.w}x${y.h} through the proxy, ${x.w}x${x.h} loaded directly`;
    let n = 0;
    for (let i = 0; i < x.px.length; i++) n += x.px[i] !== y.px[i];
    return n === 0 || `${n} channel values differ`;
  }, [a, b]);
}

// Every fault of one load in itself.
function loadFaults(path, how, got) {
  if (got.error) return fault(path, `${how}: the page did not load: ${got.error}`);
  if (got.status !== 200) fault(path, `${how}: the page's status is ${got.status}`);
  if (new URL(got.finalUrl).protocol !== new URL(opt.origin).protocol) fault(path, `${how}: ended at ${got.finalUrl}`);
  for (const f of got.failed) fault(path, `${how}: request failed: ${f}`);
  for (const r of got.responses) if (r.status >= 400) fault(path, `${how}: ${r.url} answered ${r.status}`);
  for (const p of got.brokenPictures) fault(path, `${how}: broken picture ${p}`);
  for (const s of got.sheetsMissing) fault(path, `${how}: style sheet not applied ${s}`);
}

function byUrl(responses) {
  const m = new Map();
  for (const r of responses) m.set(r.url, r);
  return m;
}

// Checks that the page through the proxy is the page loaded directly.
async function compare(path, direct, proxied, scratch) {
  loadFaults(path, 'direct', direct);
  loadFaults(path, 'through the proxy', proxied);
  if (direct.error || proxied.error) return;
  if (direct.text !== proxied.text) fault(path, 'the page text differs from the page loaded directly');
  const d = byUrl(direct.responses), p = byUrl(proxied.responses);
  for (const [url, r] of d) {
    const q = p.get(url);
    if (!q) {
      fault(path, `not fetched through the proxy: ${url}`);
    } else if (q.hash !== r.hash && r.picture && q.picture) {
      recoded.add(url);
      const same = await samePixels(scratch, r.picture, q.picture);
      if (same !== true) fault(path, `${url}: the picture through the proxy (${q.picture.type}, ${q.size} bytes) ` +
                                     `differs from the one loaded directly (${r.picture.type}, ${r.size} bytes): ${same}`);
    } else if (q.hash !== r.hash) {
      fault(path, `${url}: ${q.size} bytes through the proxy differ from the ${r.size} loaded directly`);
    }
  }
  for (const url of p.keys()) if (!d.has(url)) fault(path, `fetched only through the proxy: ${url}`);
  const changed = await changedPixels(scratch, direct.screenshot, proxied.screenshot);
  if (changed < 0 || changed > kChangedPixelsAllowed) {
    const base = join(opt.out, path.replace(/[^A-Za-z0-9.-]/g, '_'));
    writeFileSync(base + '.direct.png', direct.screenshot);
    writeFileSync(base + '.proxied.png', proxied.screenshot);
    fault(path, changed < 0 ? 'the screenshots differ in size' : `${changed} pixels of the first screen differ (see ${base}.*.png)`);
  }
}

// A fresh browser whose only trust is the key hash of `cert` takes the first page; one without
// it refuses the page.
async function checkSpki(cert, url) {
  for (const trusted of [true, false]) {
    const browser = await launchChromium({ args: [resolverRule, ...(trusted ? ['--ignore-certificate-errors-spki-list=' + spkiHash(cert)] : [])] });
    try {
      const t = await tab(await browser.newContext());
      const [got] = await steadily(() => Promise.all([load(t, url)]));
      if (trusted && got.error) fault(url, `a browser given the key hash of ${cert} refused the page: ${got.error}`);
      if (!trusted && !got.error) fault(url, 'a browser that trusts nothing took the page');
    } finally {
      await browser.close();
    }
  }
  console.log(`ok: the key hash of ${cert} alone makes the browser take ${url}`);
}

const pages = readFileSync(opt.pages, 'utf8').split('\n').filter(Boolean);
const home = mkdtempSync(join(tmpdir(), 'qv-chromium-home-'));
let browser;
try {
  if (opt.trust.length) makeNssDatabase(home, opt.trust);
  if (opt.spki) await checkSpki(opt.spki, opt.origin + pages[0]);
  browser = await launchChromium({ args: [resolverRule], home });
  const direct = await tab(await browser.newContext());
  const proxied = await tab(await browser.newContext({ proxy: { server: `http://127.0.0.1:${opt.proxy}` } }));
  const scratch = await (await browser.newContext()).newPage();
  const fetched = new Map();  // URL -> bytes of each resource that came through the proxy
  const sent = new Map();     // URL -> bytes the site sent for it when loaded directly
  const times = [];
  for (const path of pages) {
    const url = opt.origin + path;
    const before = await statisticsMb();
    // Both at once, in tabs of their own, to keep the test short.
    const [a, b] = await steadily(() => Promise.all([load(direct, url), load(proxied, url)]));
    const after = await statisticsMb();
    const n = faults.length;
    await compare(path, a, b, scratch);
    for (const r of b.responses || []) if (!fetched.has(r.url)) fetched.set(r.url, r.size);
    for (const r of a.responses || []) if (!sent.has(r.url)) sent.set(r.url, r.sent);
    if (opt.stats === 'grow' && !(after > before)) fault(path, `the statistics stayed at ${before} MB`);
    if (opt.stats === 'same' && after !== before) fault(path, `the statistics went from ${before} to ${after} MB`);
    if (!a.error && !b.error) times.push({ path, direct: a.loadMs, proxied: b.loadMs });
    if (faults.length === n)
      console.log(`ok: ${path}: ${b.responses.length} resources, ${b.text.length} characters, the same as loaded ` +
                  `directly (${Math.round(a.loadMs)} ms direct, ${Math.round(b.loadMs)} ms through the proxy); ` +
                  `statistics ${before} -> ${after} MB`);
  }
  // Each resource once (the browser's cache serves the rest): bytes, as the pages through the proxy
  // got them; siteBytes, the bodies as the site sent them to the browser loading directly.
  const sum = (m) => [...m.values()].reduce((n, size) => n + size, 0);
  writeFileSync(join(opt.out, 'result.json'),
                JSON.stringify({ pages: pages.length, faults, bytes: sum(fetched), siteBytes: sum(sent),
                                 picturesRecoded: recoded.size, times }, null, 1));
} catch (e) {
  fault('script', e.stack);
} finally {
  if (browser) await browser.close();
  rmSync(home, { recursive: true, force: true });
}
console.log(faults.length ? `FAILED: ${faults.length} faults` : `ok: all ${pages.length} pages`);
process.exit(faults.length ? 1 : 0);
