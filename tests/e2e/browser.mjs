// What the browser scripts share: Debian's chromium, headless, contacting nothing but the pages under
// test, and checks that print as they pass and end the script with status 1 on the first failure.
// Also the two ways to make it trust an authority of a test's own: an NSS database in a home folder
// of its own (any certificate the authority signed), and the public key hashes it may accept.
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function check(condition, what) {
  if (!condition) throw new Error(what);
  console.log('ok: ' + what);
}

// Nothing but the pages under test may be contacted. (playwright-core turns off the automatic
// upgrade of plain HTTP pages to HTTPS in its own --disable-features, which a second one would undo.)
const kFlags = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'];

// A fresh headless browser with these further flags; `home` is the HOME it sees (where its NSS
// database is), when given. The sandbox is off only for root, for whom chromium has none.
export async function launchChromium({ args = [], home } = {}) {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: [...kFlags, ...args],
    env: home ? { ...process.env, HOME: home } : process.env,
  });
}

// Runs steps(page) in a new page of a fresh browser (started with `extraArgs` as well), then ends
// the process: status 0 when every check passed.
export async function inBrowser(steps, extraArgs = []) {
  const browser = await launchChromium({ args: extraArgs });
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

// Makes home/.pki/nssdb, the database chromium on Linux reads, trusting each PEM certificate in
// `authorities` to identify web sites (certutil from libnss3-tools).
export function makeNssDatabase(home, authorities) {
  const db = 'sql:' + join(home, '.pki', 'nssdb');
  mkdirSync(join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  authorities.forEach((file, i) => execFileSync('certutil', ['-A', '-d', db, '-t', 'C,,', '-n', 'authority ' + i, '-i', file]));
}

// The base64 SHA-256 of a PEM certificate's public key (SubjectPublicKeyInfo), as
// --ignore-certificate-errors-spki-list takes it. Chromium then accepts a chain that holds a
// certificate with this key: the site's own, or an authority's that the site sends in its chain.
export function spkiHash(certFile) {
  const key = new X509Certificate(readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}
