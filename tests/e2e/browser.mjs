// What the browser scripts share: Debian's chromium, headless, contacting nothing but the page under
// test, and checks that print as they pass and end the script with status 1 on the first failure.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export function check(condition, what) {
  if (!condition) throw new Error(what);
  console.log('ok: ' + what);
}

// Runs steps(page) in a new page of a fresh browser (started with `extraArgs` as well), then ends
// the process: status 0 when every check passed.
export async function inBrowser(steps, extraArgs = []) {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    // Nothing but the settings page may be contacted.
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
      ...extraArgs],
  });
  let failed = false;
  try {
    await steps(await browser.newPage({ viewport: { width: 1100, height: 900 } }));
  } catch (e) {
    console.error('FAILED: ' + e.message);
    failed = true;
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}
