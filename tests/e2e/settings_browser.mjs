// Drives Debian's chromium through the settings page of a running client, as a user would: changes
// a switch, the picture quality and a list, saves, checks the options file, loads the page again and
// finds the new values, takes a screenshot, and ends the program through its stop address.
//
//   node settings_browser.mjs <page URL> <options file> <screenshot file>
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [url, optionsFile, screenshotFile] = process.argv.slice(2);
if (!url || !optionsFile || !screenshotFile) {
  console.error('usage: node settings_browser.mjs <page URL> <options file> <screenshot file>');
  process.exit(2);
}

function check(condition, what) {
  if (!condition) throw new Error(what);
  console.log('ok: ' + what);
}

const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({
  executablePath,
  headless: true,
  // Nothing but the settings page may be contacted.
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'],
});
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const first = await page.goto(url);
  check(first.status() === 200, 'the page is served');
  check(first.headers()['x-frame-options'] === 'DENY', 'the page may not be framed');
  check((await page.title()).includes('настройки'), 'the windows-1251 page is read as such');

  const flash = page.locator('input[type=checkbox][name=idBlockFlash]');
  const medium = page.locator('input[type=radio][name=idJpgLvl][value="1"]');
  const words = page.locator('textarea[name=idForbiddenContent]');
  check(!(await flash.isChecked()), 'Flash blocking starts off');
  check(await page.locator('input[type=radio][name=idJpgLvl][value="0"]').isChecked(), 'low quality starts chosen');

  await page.getByText('Flash-ролики').click();
  await page.getByText('Среднее', { exact: true }).click();
  await words.fill('casino\nонлайн казино\npoker');
  check(await flash.isChecked(), 'the switch follows the click');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Сохранить' }).click(),
  ]);
  check(answer.status() === 200, 'the form is answered with the page');
  await page.waitForLoadState('load');

  const options = readFileSync(optionsFile, 'latin1');
  check(/\r\nBlockingFlash:1\r\n/.test(options), 'the options file has Flash blocking on');
  check(/\r\nJpgLvl:1\r\n/.test(options), 'the options file has medium quality');
  // The phrase with a space is one entry; the file keeps it as the form sent it (a "+" for the
  // space), in windows-1251.
  const decoded = new TextDecoder('windows-1251').decode(Buffer.from(options, 'latin1'));
  check(decoded.includes('\r\nBlockingContent:casino;онлайн+казино;poker;\r\n'), 'the options file has the list');
  check(
    (await page.locator('#msg').textContent()) === 'Настройки сохранены.',
    'the page confirms that the settings were taken'
  );

  await page.goto(url);
  check(await flash.isChecked(), 'the page shows Flash blocking on again');
  check(await medium.isChecked(), 'the page shows medium quality again');
  check((await words.inputValue()) === 'casino\nонлайн+казино\npoker\n', 'the page shows the list again');
  await page.screenshot({ path: screenshotFile, fullPage: true });
  console.log('screenshot: ' + screenshotFile);

  const stop = await page.goto(new URL('/stop', url).href);
  check(stop.status() === 200, 'the stop address is answered');
  check((await page.textContent('body')).includes('Программа QuorvelClient завершена'), 'the stop page says so');
} catch (e) {
  console.error('FAILED: ' + e.message);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
